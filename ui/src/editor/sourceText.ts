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
// Inline markup: text typed right next to it could belong inside or outside it.
const INLINE_MARKUP = new Set([
  "emphasisSequence",
  "strongSequence",
  "strikethroughSequence",
  "labelMarker",
  "labelImageMarker",
  "image",
  "resource",
  "reference",
  "codeTextSequence",
  "autolinkMarker",
  "htmlText",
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
// Line ends that the page shows as a line end inside one element.
const SHOWN_LINE_END_PARENTS = new Set(["paragraph", "codeFenced", "codeIndented", "htmlFlow", "setextHeadingText"]);

function decodeReference(raw: string): string {
  const body = raw.slice(1, -1);
  if (body.startsWith("#x") || body.startsWith("#X")) return String.fromCodePoint(parseInt(body.slice(2), 16) || 0xfffd);
  if (body.startsWith("#")) return String.fromCodePoint(parseInt(body.slice(1), 10) || 0xfffd);
  const named = decodeNamedCharacterReference(body);
  return named === false ? raw : named;
}

// The characters a raw HTML run shows: text outside tags and comments, entities decoded.
function htmlUnits(source: string, start: number, end: number, out: RenderedUnit[], markup: [number, number][]) {
  let i = start;
  while (i < end) {
    if (source.startsWith("<!--", i)) {
      const close = source.indexOf("-->", i + 4);
      const stop = close < 0 || close + 3 > end ? end : close + 3;
      markup.push([i, stop]);
      i = stop;
      continue;
    }
    if (source[i] === "<") {
      const close = source.indexOf(">", i);
      const stop = close < 0 || close >= end ? end : close + 1;
      markup.push([i, stop]);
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
export function renderedUnits(source: string): { units: RenderedUnit[]; markup: [number, number][] } {
  const events = postprocess(
    parse({ extensions: [gfm()] })
      .document()
      .write(preprocess()(source, undefined, true)),
  );
  const units: RenderedUnit[] = [];
  const markup: [number, number][] = [];
  const stack: string[] = [];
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
    const parent = stack[stack.length - 1] ?? "";
    stack.push(type);
    const start = token.start.offset;
    const end = token.end.offset;
    if (INLINE_MARKUP.has(type)) markup.push([start, end]);
    if (type === "table") table++;
    if (HIDDEN.has(type)) hidden++;
    if (hidden > 0) continue;
    const inTable = table > 0;
    if (TEXT_TOKENS.has(type)) {
      const code = CODE_TOKENS.has(type);
      for (let i = start; i < end; i++) units.push({ text: source[i]!, start: i, end: i + 1, code, table: inTable });
    } else if (type === "characterEscapeValue") {
      units.push({ text: source.slice(start, end), start: start - 1, end, code: false, table: inTable });
    } else if (type === "characterReference") {
      units.push({ text: decodeReference(source.slice(start, end)), start, end, code: false, table: inTable });
    } else if (type === "htmlFlowData" || type === "htmlTextData") {
      htmlUnits(source, start, end, units, markup);
    } else if (type === "lineEnding" && SHOWN_LINE_END_PARENTS.has(parent)) {
      units.push({ text: "\n", start, end, code: parent !== "paragraph" && parent !== "setextHeadingText", table: inTable });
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

const markupIn = (markup: [number, number][], from: number, to: number) =>
  markup.some(([s, e]) => s < to && e > from);

// locateTextEdit() - the source edit of `source` (one chunk's Markdown) that turns the
// element's shown text `before` into `after`. Offsets are into `source`.
export function locateTextEdit(source: string, before: string, after: string): LocatedEdit {
  const old = plain(before);
  const now = plain(after);
  if (old === now) return { kind: "unchanged" };
  const { units, markup } = renderedUnits(source);
  const aligned = align(old, units);
  if (!aligned) return { kind: "unmatched" };
  const shorter = Math.min(old.length, now.length);
  let p = 0;
  while (p < shorter && old[p] === now[p]) p++;
  let s = 0;
  while (s < shorter - p && old[old.length - 1 - s] === now[now.length - 1 - s]) s++;
  const q = old.length - s;
  const inserted = now.slice(p, now.length - s);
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
  let at: number;
  let unit: RenderedUnit;
  if (left && right) {
    if (left.end !== right.start) return { kind: "ambiguous" };
    at = left.end;
    unit = units[left.first]!;
  } else if (left) {
    at = left.end;
    const next = units.find((u) => u.start >= at);
    if (markupIn(markup, at, next ? next.start : source.length)) return { kind: "ambiguous" };
    unit = units[left.first]!;
  } else if (right) {
    at = right.start;
    const prev = [...units].reverse().find((u) => u.end <= at);
    if (markupIn(markup, prev ? prev.end : 0, at)) return { kind: "ambiguous" };
    unit = units[right.first]!;
  } else {
    // After white space typed earlier at the end of a block (the page shows it, the parser
    // keeps it out of the text): the insertion follows that white space in the source.
    let li = p - 1;
    while (li >= 0 && aligned[li] === null) li--;
    const gap = old.slice(li + 1, p);
    const from = li >= 0 ? aligned[li]! : null;
    if (!from || source.slice(from.end, from.end + gap.length).replace(/\u00a0/g, " ") !== gap) return { kind: "ambiguous" };
    at = from.end + gap.length;
    const next = units.find((u) => u.start >= at);
    if (markupIn(markup, from.end, next ? next.start : source.length)) return { kind: "ambiguous" };
    unit = units[from.first]!;
  }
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
