// Where a text edit made in the canvas lies in a chunk's Markdown. The chunk is parsed with a
// CommonMark + GFM parser that gives every token its source offsets; the characters the page
// shows are aligned with the element's rendered text, so an edit of the rendered text becomes
// the same few characters changed in the source and nothing else: markup, escapes, entities,
// line ends and smart punctuation stay as the author wrote them.
import { decodeNamedCharacterReference } from "decode-named-character-reference";
import { parse, postprocess, preprocess } from "micromark";
import { gfm } from "micromark-extension-gfm";

// One character the page shows, and the source text it comes from.
export interface RenderedUnit {
  text: string;
  start: number;
  end: number;
  // Inside code: typed text goes in as it is, without escapes.
  code: boolean;
  table: boolean;
  // In a code block, where the page keeps white space as written.
  pre?: boolean;
}

export interface SourceSpanEdit {
  start: number;
  end: number;
  text: string;
}

export type LocatedEdit =
  | { kind: "unchanged" }
  | ({ kind: "edit" } & SourceSpanEdit)
  // The rendered text does not follow from the source (the page and the file disagree).
  | { kind: "unmatched" }
  // The edit touches markup (next to bold, across a link, over two blocks...): more than one
  // source text gives the new rendering.
  | { kind: "ambiguous" };

// Tokens whose text the page does not show as text (image alt, addresses, definitions).
const HIDDEN = new Set([
  "image",
  "resource",
  "reference",
  "definition",
  "codeFencedFence",
  "setextHeadingLine",
  "tableDelimiterRow",
  "gfmFootnoteDefinitionLabel",
  "gfmFootnoteCall",
]);
// Inline markup: text typed right next to it could belong inside or outside it. Link markers
// and raw HTML tags are told apart below.
const INLINE_MARKUP = new Set([
  "emphasisSequence",
  "strongSequence",
  "strikethroughSequence",
  "labelImageMarker",
  "image",
  "codeTextSequence",
]);
const TEXT_TOKENS = new Set([
  "data",
  "codeTextData",
  "codeFlowValue",
  "autolinkProtocol",
  "autolinkEmail",
  "literalAutolinkHttp",
  "literalAutolinkWww",
  "literalAutolinkEmail",
]);
const CODE_TOKENS = new Set(["codeTextData", "codeFlowValue"]);
// Elements the page lays out as blocks (and line breaks): text typed at their edge stays with the
// shown text beside it, inside the tags.
export const BLOCK_TAGS = new Set([
  "address", "article", "aside", "blockquote", "body", "br", "caption", "center", "col", "colgroup", "dd",
  "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1",
  "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "html", "legend", "li", "main", "menu", "nav", "ol",
  "optgroup", "option", "p", "pre", "search", "section", "summary", "table", "tbody", "td", "tfoot", "th",
  "thead", "tr", "ul",
]);
// Line ends that the page shows as a line end inside one element.
const SHOWN_LINE_END_PARENTS = new Set(["paragraph", "codeFenced", "codeIndented", "htmlFlow", "setextHeadingText"]);

function decodeReference(raw: string): string {
  const body = raw.slice(1, -1);
  if (body.startsWith("#x") || body.startsWith("#X")) return String.fromCodePoint(parseInt(body.slice(2), 16) || 0xfffd);
  if (body.startsWith("#")) return String.fromCodePoint(parseInt(body.slice(1), 10) || 0xfffd);
  const named = decodeNamedCharacterReference(body);
  return named === false ? raw : named;
}

// Markup between shown characters, by what text typed beside it could mean:
// - format (emphasis, code, images, inline HTML tags): the text could go inside or outside it;
// - linkOpen, linkClose (where a link's text begins or ends): the text goes outside the link, as
//   the canvas types it there (a browser keeps text typed at a link's edge out of the link);
// - block (tags of block elements, line breaks, comments): the text stays with the shown text
//   on its side of the tag.
export type MarkupKind = "format" | "linkOpen" | "linkClose" | "block";
export interface Markup {
  start: number;
  end: number;
  kind: MarkupKind;
}

function tagKind(tag: string): MarkupKind {
  const m = /^<(\/?)([A-Za-z][A-Za-z0-9-]*)/.exec(tag);
  if (!m) return "block";
  const name = m[2]!.toLowerCase();
  if (name === "a") return m[1] ? "linkClose" : "linkOpen";
  return BLOCK_TAGS.has(name) ? "block" : "format";
}

// The characters a raw HTML run shows: text outside tags and comments, entities decoded.
function htmlUnits(source: string, start: number, end: number, out: RenderedUnit[], markup: Markup[]) {
  let i = start;
  while (i < end) {
    if (source.startsWith("<!--", i)) {
      const close = source.indexOf("-->", i + 4);
      const stop = close < 0 || close + 3 > end ? end : close + 3;
      markup.push({ start: i, end: stop, kind: "block" });
      i = stop;
      continue;
    }
    if (source[i] === "<") {
      const close = source.indexOf(">", i);
      const stop = close < 0 || close >= end ? end : close + 1;
      markup.push({ start: i, end: stop, kind: tagKind(source.slice(i, stop)) });
      i = stop;
      continue;
    }
    if (source[i] === "&") {
      const m = /^&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/.exec(source.slice(i, Math.min(end, i + 40)));
      if (m) {
        out.push({ text: decodeReference(m[0]), start: i, end: i + m[0].length, code: false, table: false });
        i += m[0].length;
        continue;
      }
    }
    out.push({ text: source[i]!, start: i, end: i + 1, code: false, table: false });
    i++;
  }
}

// The shown characters of a chunk's Markdown, in source order, and its inline markup spans.
export function renderedUnits(source: string): { units: RenderedUnit[]; markup: Markup[] } {
  const events = postprocess(
    parse({ extensions: [gfm()] })
      .document()
      .write(preprocess()(source, undefined, true)),
  );
  const units: RenderedUnit[] = [];
  const markup: Markup[] = [];
  const stack: { type: string; start: number }[] = [];
  let hidden = 0;
  let table = 0;
  for (const [kind, token] of events) {
    const type = token.type as string;
    if (kind === "exit") {
      stack.pop();
      if (HIDDEN.has(type)) hidden--;
      if (type === "table") table--;
      continue;
    }
    const parent = stack[stack.length - 1];
    const grandparent = stack[stack.length - 2]?.type ?? "";
    const start = token.start.offset;
    const end = token.end.offset;
    stack.push({ type, start });
    if (INLINE_MARKUP.has(type)) {
      markup.push({ start, end, kind: "format" });
    } else if ((type === "labelMarker" && grandparent === "link") || type === "autolinkMarker") {
      // The marker at the start of the label (or autolink) opens the link; the other closes it.
      markup.push({ start, end, kind: start === parent?.start ? "linkOpen" : "linkClose" });
    } else if ((type === "resource" || type === "reference") && parent?.type === "link") {
      markup.push({ start, end, kind: "linkClose" });
    }
    if (type === "table") table++;
    if (HIDDEN.has(type)) hidden++;
    if (hidden > 0) continue;
    const inTable = table > 0;
    if (TEXT_TOKENS.has(type)) {
      const code = CODE_TOKENS.has(type);
      const pre = type === "codeFlowValue";
      for (let i = start; i < end; i++) units.push({ text: source[i]!, start: i, end: i + 1, code, table: inTable, pre });
    } else if (type === "characterEscapeValue") {
      units.push({ text: source.slice(start, end), start: start - 1, end, code: false, table: inTable });
    } else if (type === "characterReference") {
      units.push({ text: decodeReference(source.slice(start, end)), start, end, code: false, table: inTable });
    } else if (type === "htmlFlowData" || type === "htmlTextData") {
      htmlUnits(source, start, end, units, markup);
    } else if (type === "lineEnding" && SHOWN_LINE_END_PARENTS.has(parent?.type ?? "")) {
      const code = parent!.type !== "paragraph" && parent!.type !== "setextHeadingText";
      const pre = parent!.type === "codeFenced" || parent!.type === "codeIndented";
      units.push({ text: "\n", start, end, code, table: inTable, pre });
    }
  }
  return { units, markup };
}

const isSpace = (c: string) => /\s/.test(c);
const plain = (text: string) => text.replace(/\u00a0/g, " ");

// How many units from `k` the rendered character `c` stands for (smart punctuation takes
// several); 0 when it does not match there.
function matchAt(c: string, units: RenderedUnit[], k: number): number {
  const u = units[k];
  if (!u) return 0;
  const t = plain(u.text);
  if (t === c) return 1;
  const run = (s: string) => {
    for (let j = 0; j < s.length; j++) {
      const v = units[k + j];
      if (!v || v.text !== s[j] || (j > 0 && units[k + j - 1]!.end !== v.start)) return false;
    }
    return true;
  };
  if ((c === "\u2019" || c === "\u2018") && t === "'") return 1;
  if ((c === "\u201c" || c === "\u201d") && t === '"') return 1;
  if (c === "\u2014" && run("---")) return 3;
  if (c === "\u2013" && run("--")) return 2;
  if (c === "\u2026" && run("...")) return 3;
  return 0;
}

// For each rendered character the source span it was aligned with, or null for white space
// the page adds between blocks. Null when the rendering does not follow from the units.
function align(rendered: string, units: RenderedUnit[]): ({ start: number; end: number; first: number } | null)[] | null {
  const out: ({ start: number; end: number; first: number } | null)[] = [];
  let k = 0;
  for (let i = 0; i < rendered.length; i++) {
    const c = rendered[i]!;
    for (;;) {
      const n = matchAt(c, units, k);
      if (n > 0) {
        out.push({ start: units[k]!.start, end: units[k + n - 1]!.end, first: k });
        k += n;
        break;
      }
      if (isSpace(c)) {
        out.push(null);
        break;
      }
      if (k < units.length && isSpace(plain(units[k]!.text))) {
        k++;
        continue;
      }
      return null;
    }
  }
  for (; k < units.length; k++) if (!isSpace(plain(units[k]!.text))) return null;
  return out;
}

// Escapes what would otherwise read as Markdown in text typed outside code.
function escapeTyped(text: string, code: boolean, table: boolean): string {
  if (code) return text;
  const special = table ? /[\\`*_[\]<|]/g : /[\\`*_[\]<]/g;
  return text.replace(special, (c) => `\\${c}`);
}

// ---- what changed ----
// White space that the page collapses (runs of it shown as one space, none at a block's edges)
// is not part of an edit: a browser typing into such text rewrites it at will.

const COLLAPSIBLE = /[ \t\n\r\f]/;

// The text as the page shows it: each run of collapsible white space one space, none at the
// ends; with each character's start and end in the text.
function visible(text: string): { chars: string[]; start: number[]; end: number[] } {
  const out = { chars: [] as string[], start: [] as number[], end: [] as number[] };
  let i = 0;
  while (i < text.length) {
    if (!COLLAPSIBLE.test(text[i]!)) {
      out.chars.push(plain(text[i]!));
      out.start.push(i);
      out.end.push(++i);
      continue;
    }
    const from = i;
    while (i < text.length && COLLAPSIBLE.test(text[i]!)) i++;
    if (from > 0 && i < text.length) {
      out.chars.push(" ");
      out.start.push(from);
      out.end.push(i);
    }
  }
  return out;
}

interface TextChange {
  // The changed range of the old text, and the text that takes its place.
  from: number;
  to: number;
  inserted: string;
}

// The characters by which `after` differs from `before`, taken character by character.
function exactChange(before: string, after: string): TextChange {
  const shorter = Math.min(before.length, after.length);
  let p = 0;
  while (p < shorter && before[p] === after[p]) p++;
  let s = 0;
  while (s < shorter - p && before[before.length - 1 - s] === after[after.length - 1 - s]) s++;
  return { from: p, to: before.length - s, inserted: after.slice(p, after.length - s) };
}

// The characters by which `after` differs from `before` as the page shows them. Where the
// browser left the white space around the typed text alone, that is the exact change; where it
// dropped or rewrote some, the change is found on the shown characters, and its edges then take
// in the white space that both texts share there.
function shownChange(before: string, after: string): TextChange | null {
  const exact = exactChange(before, after);
  if (!/[ \t\n\r\f]/.test(before.slice(exact.from, exact.to))) return exact;
  const b = visible(before);
  const a = visible(after);
  const shorter = Math.min(b.chars.length, a.chars.length);
  let p = 0;
  while (p < shorter && b.chars[p] === a.chars[p]) p++;
  let s = 0;
  while (s < shorter - p && b.chars[b.chars.length - 1 - s] === a.chars[a.chars.length - 1 - s]) s++;
  if (p === b.chars.length && p === a.chars.length) return null;
  // Shown text added between two blocks could be read as the end of the one or the start of
  // the other; the exact change tells: typed text that begins with white space ends the first.
  if (p + s === b.chars.length && /^[ \t\n\r\f]/.test(exact.inserted)) {
    let q = p;
    while (q > 0 && b.chars[q - 1] === a.chars[q - 1 + a.chars.length - b.chars.length]) {
      q--;
      if (a.chars[q] === " ") {
        s += p - q;
        p = q;
      }
    }
  }
  // Where a range of shown characters begins and ends in its text; an empty range sits right
  // after the character before it.
  const range = (v: typeof b, from: number, to: number): [number, number] => {
    if (to > from) return [v.start[from]!, v.end[to - 1]!];
    const at = from > 0 ? v.end[from - 1]! : (v.start[0] ?? 0);
    return [at, at];
  };
  let [from, to] = range(b, p, b.chars.length - s);
  let [newFrom, newTo] = range(a, p, a.chars.length - s);
  // White space typed before the change is kept where both texts have it.
  while (newFrom < newTo && from < before.length && before[from] === after[newFrom]) {
    if (from >= to && !COLLAPSIBLE.test(before[from]!)) break;
    from++;
    newFrom++;
    to = Math.max(to, from);
  }
  while (to > from && newTo > newFrom && before[to - 1] === after[newTo - 1]) {
    to--;
    newTo--;
  }
  return { from, to, inserted: after.slice(newFrom, newTo) };
}

// typedText() - what the user typed into a text that showed `before` and now shows `after`.
export function typedText(before: string, after: string): string {
  return (shownChange(before, after)?.inserted ?? "").trim();
}

// Where text typed between the source offsets `from` and `to` (between two shown characters,
// or between one and the edge of the chunk) goes, by the markup there; null when it could go
// inside or outside some markup. `towardEnd`: with only block tags between, the text belongs
// to the shown text after them.
function placeBetween(markup: Markup[], from: number, to: number, towardEnd: boolean): number | null {
  const between = markup.filter((m) => m.start < to && m.end > from);
  if (between.some((m) => m.kind === "format")) return null;
  const closes = between.filter((m) => m.kind === "linkClose");
  const opens = between.filter((m) => m.kind === "linkOpen");
  const afterClose = closes.length > 0 ? Math.max(...closes.map((m) => m.end)) : null;
  const beforeOpen = opens.length > 0 ? Math.min(...opens.map((m) => m.start)) : null;
  if (afterClose !== null && beforeOpen !== null) return afterClose <= beforeOpen ? afterClose : null;
  if (afterClose !== null) return afterClose;
  if (beforeOpen !== null) return beforeOpen;
  return towardEnd ? to : from;
}

// locateTextEdit() - the source edit of `source` (one chunk's Markdown) that turns the
// element's shown text `before` into `after`. Offsets are into `source`.
export function locateTextEdit(source: string, before: string, after: string): LocatedEdit {
  const old = plain(before);
  const now = plain(after);
  if (old === now) return { kind: "unchanged" };
  const { units, markup } = renderedUnits(source);
  const aligned = align(old, units);
  if (!aligned) return { kind: "unmatched" };
  // In code every character counts; elsewhere white space the page collapses does not.
  const exact = exactChange(old, now);
  const nearCode = aligned.slice(Math.max(0, exact.from - 1), exact.to + 1).some((a) => a && units[a.first]!.pre);
  const change = nearCode ? exact : shownChange(old, now);
  if (!change) return { kind: "unchanged" };
  const { from: p, to: q, inserted } = change;
  if (/[\n\r]/.test(inserted)) return { kind: "ambiguous" };
  if (q > p) {
    // Replaced characters: shown characters only, side by side in the source.
    const span = aligned.slice(p, q);
    if (span.some((a) => a === null)) return { kind: "ambiguous" };
    const first = span[0]!;
    const last = span[span.length - 1]!;
    for (let j = 1; j < span.length; j++) if (span[j - 1]!.end !== span[j]!.start) return { kind: "ambiguous" };
    const u = units[first.first]!;
    return { kind: "edit", start: first.start, end: last.end, text: escapeTyped(inserted, u.code, u.table) };
  }
  // A pure insertion between two shown characters, or at the edge of a block.
  const left = p > 0 ? aligned[p - 1] : null;
  const right = p < old.length ? aligned[p] : null;
  let at: number | null;
  let unit: RenderedUnit;
  if (left && right) {
    // Between a shown character and white space, the text goes with the character.
    const towardEnd = isSpace(old[p - 1]!) && !isSpace(old[p]!);
    at = left.end === right.start ? left.end : placeBetween(markup, left.end, right.start, towardEnd);
    unit = units[(towardEnd ? right : left).first]!;
  } else if (left) {
    const next = units.find((u) => u.start >= left.end);
    at = placeBetween(markup, left.end, next ? next.start : source.length, false);
    unit = units[left.first]!;
  } else if (right) {
    const prev = [...units].reverse().find((u) => u.end <= right.start);
    at = placeBetween(markup, prev ? prev.end : 0, right.start, true);
    unit = units[right.first]!;
  } else {
    // After white space typed earlier at the end of a block (the page shows it, the parser
    // keeps it out of the text): the insertion follows that white space in the source.
    let li = p - 1;
    while (li >= 0 && aligned[li] === null) li--;
    const gap = old.slice(li + 1, p);
    const from = li >= 0 ? aligned[li]! : null;
    if (!from || source.slice(from.end, from.end + gap.length).replace(/\u00a0/g, " ") !== gap) return { kind: "ambiguous" };
    const typedAt = from.end + gap.length;
    const next = units.find((u) => u.start >= typedAt);
    const end = next ? next.start : source.length;
    if (markup.some((m) => m.start < end && m.end > from.end && m.kind !== "block")) return { kind: "ambiguous" };
    at = typedAt;
    unit = units[from.first]!;
  }
  if (at === null) return { kind: "ambiguous" };
  return { kind: "edit", start: at, end: at, text: escapeTyped(inserted, unit.code, unit.table) };
}

// ---- line ends ----
// A text control shows every CR LF as LF. The file keeps its own line ends: offsets from the
// control are mapped onto the file's text, and typed line ends take the file's style.

export function viewText(text: string): string {
  return text.replace(/\r\n/g, "\n");
}

// Offset in the file's text of an offset in its shown (LF-only) text.
export function fileOffset(text: string, shownOffset: number): number {
  let shown = 0;
  let i = 0;
  while (shown < shownOffset && i < text.length) {
    i += text[i] === "\r" && text[i + 1] === "\n" ? 2 : 1;
    shown++;
  }
  return i;
}

// Offset in the shown text of an offset in the file's text.
export function shownOffset(text: string, fileOffsetValue: number): number {
  let crs = 0;
  for (let i = 0; i < fileOffsetValue && i < text.length; i++) if (text[i] === "\r" && text[i + 1] === "\n") crs++;
  return fileOffsetValue - crs;
}

export function lineEndOf(text: string): "\r\n" | "\n" {
  return text.includes("\r\n") ? "\r\n" : "\n";
}
