// Where text typed in the canvas goes in a chunk's source. The element's HTML before and after
// the typing tells which block (list item, cell, paragraph, line after a <br>) and which inline
// element (link with its address, bold, italic, code...) holds each shown character. Source
// edits near the change are tried, each rendered again as the service renders the chunk; one is
// taken only when the page it gives shows exactly what the canvas shows, character by
// character and context by context. A change no such edit can give is refused: a refusal keeps
// the file as it was, a wrong guess would corrupt it without a word.
import { decodeNamedCharacterReference } from "decode-named-character-reference";
import { parse, postprocess, preprocess } from "micromark";
import { shownText } from "../canvas/tableCells";
import { LONG_NUMERIC, MARKDOWN_SYNTAX, markdownToHtml, numericReference, rawFootnoteCalls, stripMetadataBlock } from "./markdown";
import { typedText } from "./sourceText";

// ---- what an element shows ----

// One shown character (or a picture, a check box, or the start of a block or line), with the
// block and the inline elements it sits in.
export interface ShownUnit {
  ch: string;
  // Block path and line, then "|" and the inline path.
  ctx: string;
  // The block element the unit belongs to ("" outside any).
  element: string;
  // start: where a block element's own content begins or goes on; line: a line break.
  kind: "char" | "space" | "object" | "start" | "line";
  // For white space with no-break spaces in it (each shows, where other white space
  // collapses): how many spaces it shows where that counts (see firmSpaces()), and where each
  // no-break space is in the element's text (rawText()).
  hard?: number;
  nbsp?: number[];
}

// Elements the page lays out as blocks: text never moves from one to another.
export const BLOCK_TAGS = new Set([
  "address", "article", "aside", "blockquote", "body", "caption", "center", "col", "colgroup", "dd",
  "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1",
  "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "html", "legend", "li", "main", "menu", "nav", "ol",
  "optgroup", "option", "p", "pre", "search", "section", "summary", "table", "tbody", "td", "tfoot", "th",
  "thead", "tr", "ul",
]);
const UNSHOWN = new Set(["script", "style", "template", "noscript", "head", "title"]);
const COLLAPSIBLE = /[ \t\n\r\f\u00a0]/;
const NBSP = "\u00a0";

// Smart punctuation read as the characters it is typed as, only to find which source characters
// a shown one comes from: a curly quote from a straight one, a dash from hyphens. Shown
// characters are compared exactly (a typed hyphen is no dash).
const SMART: Record<string, string> = {
  "\u2018": "'",
  "\u2019": "'",
  "\u201c": '"',
  "\u201d": '"',
  "\u2013": "--",
  "\u2014": "---",
  "\u2026": "...",
};
const typedForm = (text: string) => text.replace(/[\u2018\u2019\u201c\u201d\u2013\u2014\u2026]/g, (c) => SMART[c]!);

// The block elements of a root in document order, as describe() numbers them.
export function blockElements(root: ParentNode): Element[] {
  const out: Element[] = [];
  const walk = (node: Node) => {
    for (const child of node.childNodes) {
      if (child.nodeType !== 1) continue;
      const el = child as Element;
      if (UNSHOWN.has(el.localName)) continue;
      if (BLOCK_TAGS.has(el.localName)) out.push(el);
      walk(el);
    }
  };
  walk(root);
  return out;
}

// describe() - the shown units of a root's content, white space taken as the page collapses
// it (outside pre, a run of it is one space, none at a line's edges).
export function describe(root: ParentNode): ShownUnit[] {
  const raw: ShownUnit[] = [];
  let blocks = 0;
  let lines = 0;
  // Where in rawText() the next character is.
  let at = 0;
  const walk = (node: Node, element: string, inline: string, pre: boolean) => {
    const line = () => `${element}@${lines}`;
    for (const child of node.childNodes) {
      if (child.nodeType === 3 || child.nodeType === 4) {
        const text = child.nodeValue ?? "";
        const ctx = `${line()}|${inline}`;
        for (let i = 0; i < text.length; i++, at++) {
          const c = text[i]!;
          if (pre) {
            // A browser keeps a typed space visible as a no-break space; both look the same.
            if (c !== "\r") raw.push({ ch: c === NBSP ? " " : c, ctx, element, kind: "char" });
          } else if (c === NBSP) {
            raw.push({ ch: " ", ctx, element, kind: "space", hard: 1, nbsp: [at] });
          } else if (COLLAPSIBLE.test(c)) {
            raw.push({ ch: " ", ctx, element, kind: "space" });
          } else {
            raw.push({ ch: c, ctx, element, kind: "char" });
          }
        }
        continue;
      }
      if (child.nodeType !== 1) continue;
      const el = child as Element;
      const name = el.localName;
      if (UNSHOWN.has(name)) continue;
      if (name === "br") {
        lines++;
        raw.push({ ch: "", ctx: `${line()}|`, element, kind: "line" });
        continue;
      }
      if (name === "img" || name === "input") {
        const mark = name === "input" ? `input${(el as HTMLInputElement).hasAttribute("checked") ? "x" : ""}` : "img";
        raw.push({ ch: `\ufffc${mark}`, ctx: `${line()}|${inline}`, element, kind: "object" });
        continue;
      }
      if (BLOCK_TAGS.has(name)) {
        const own = `${element}/${name}${blocks++}`;
        // Lines are counted within each block: a line break typed in one moves no other.
        const parentLines = lines;
        lines = 0;
        raw.push({ ch: "", ctx: `${own}@0|`, element: own, kind: "start" });
        walk(el, own, "", pre || name === "pre");
        lines = parentLines;
        // The parent's text goes on after the block.
        raw.push({ ch: "", ctx: `${line()}|`, element, kind: "start" });
        continue;
      }
      const mark = name === "a" ? `a[${el.getAttribute("href") ?? ""}]` : name;
      walk(el, element, `${inline}>${mark}`, pre || name === "code");
    }
  };
  walk(root, "", "", false);
  // White space: one space for a run, none at the start or end of a line.
  const out: ShownUnit[] = [];
  const lineOf = (u: ShownUnit) => u.ctx.slice(0, u.ctx.indexOf("|"));
  let last: ShownUnit | null = null;
  // One unit for a run; it shows a space for each no-break space and one for each stretch of
  // other white space.
  let width = 0;
  let collapsing = false;
  for (const u of raw) {
    if (u.kind === "space") {
      if (last && (last.kind === "char" || last.kind === "object") && lineOf(last) === lineOf(u)) {
        out.push(u);
        last = u;
        width = 1;
        collapsing = !u.nbsp;
      } else if (last?.kind === "space") {
        if (u.nbsp || !collapsing) width++;
        collapsing = !u.nbsp;
        if (u.nbsp) last.nbsp = [...(last.nbsp ?? []), ...u.nbsp];
        if (last.nbsp) last.hard = width;
      }
      continue;
    }
    if (u.kind === "start" || u.kind === "line") {
      if (last?.kind === "space") out.pop();
      out.push(u);
      last = u;
      continue;
    }
    if (last?.kind === "space" && lineOf(last) !== lineOf(u)) out.pop();
    out.push(u);
    last = u;
  }
  if (last?.kind === "space") out.pop();
  return out;
}

// The last few descriptions: an element's HTML before typing and its chunk's rendering are
// described again for every edit of it.
const described = new Map<string, ShownUnit[]>();
const DESCRIBED_KEPT = 32;

export function describeHtml(html: string): ShownUnit[] {
  const known = described.get(html);
  if (known) return known;
  const units = describe(fragment(html));
  described.set(html, units);
  if (described.size > DESCRIBED_KEPT) described.delete(described.keys().next().value!);
  return units;
}

function fragment(html: string): DocumentFragment {
  const template = document.createElement("template");
  template.innerHTML = html;
  return template.content;
}

// rawText() - the text of a root's text nodes as describe() reads them, in order.
function rawText(root: ParentNode): string {
  let out = "";
  const walk = (node: Node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3 || child.nodeType === 4) out += child.nodeValue ?? "";
      else if (child.nodeType === 1 && !UNSHOWN.has((child as Element).localName)) walk(child);
    }
  };
  walk(root);
  return out;
}

// White space is compared by the no-break spaces that count in it (see firmSpaces()).
const sameSoft = (a: ShownUnit, b: ShownUnit) => a.ch === b.ch && a.ctx === b.ctx;
const same = (a: ShownUnit, b: ShownUnit) => sameSoft(a, b) && (a.hard ?? 0) === (b.hard ?? 0);
function sameSoftShown(a: readonly ShownUnit[], b: readonly ShownUnit[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!sameSoft(a[i]!, b[i]!)) return false;
  return true;
}
export function sameShown(a: readonly ShownUnit[], b: readonly ShownUnit[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!same(a[i]!, b[i]!)) return false;
  return true;
}

// ---- the source's shown characters ----

interface SourceUnit {
  text: string;
  start: number;
  end: number;
}

// Tokens whose text the page does not show (image alt, addresses, definitions).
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
const TEXT_TOKENS = new Set(["data", "codeTextData", "codeFlowValue", "autolinkProtocol", "autolinkEmail"]);

// Numeric references as an HTML parser reads them: 128 to 159 through the Windows-1252 table.
const WINDOWS_1252 = "\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178";
function htmlNumeric(code: number): string {
  if (code >= 0x80 && code <= 0x9f) return WINDOWS_1252[code - 0x80]!;
  if (code === 0 || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return "\ufffd";
  return String.fromCodePoint(code);
}

// The names HTML decodes without their ";" in text.
const LEGACY_NAMES = new Set(
  ("AElig AMP Aacute Acirc Agrave Aring Atilde Auml COPY Ccedil ETH Eacute Ecirc Egrave Euml GT Iacute Icirc Igrave " +
    "Iuml LT Ntilde Oacute Ocirc Ograve Oslash Otilde Ouml QUOT REG THORN Uacute Ucirc Ugrave Uuml Yacute aacute acirc " +
    "acute aelig agrave amp aring atilde auml brvbar ccedil cedil cent copy curren deg divide eacute ecirc egrave eth " +
    "euml frac12 frac14 frac34 gt iacute icirc iexcl igrave iquest iuml laquo lt macr micro middot nbsp not ntilde " +
    "oacute ocirc ograve ordf ordm oslash otilde ouml para plusmn pound quot raquo reg sect shy sup1 sup2 sup3 szlig " +
    "thorn times uacute ucirc ugrave uml uuml yacute yen yuml").split(" "),
);

// A reference of Markdown text as the service writes it (micromark has checked its form; the
// service also takes numbers of 8 digits, LONG_NUMERIC).
function markdownReference(raw: string): string {
  const body = raw.slice(1, -1);
  if (body.startsWith("#x") || body.startsWith("#X")) return numericReference(parseInt(body.slice(2), 16));
  if (body.startsWith("#")) return numericReference(parseInt(body.slice(1), 10));
  const named = decodeNamedCharacterReference(body);
  return named === false ? raw : named;
}

// The reference at `at` of HTML text (up to `end`) as a parser reads it outside attributes:
// its length and the text it stands for; null where "&" is a plain ampersand.
const NUMERIC = /^&#(?:([0-9]+)|[xX]([0-9a-fA-F]+));?/;
const NAMED = /^&([A-Za-z0-9]{1,32})(;?)/;
export function htmlReference(source: string, at: number, end = source.length): { length: number; text: string } | null {
  // Digits go on as long as they last; a number too long for a code point is out of range.
  let digitsEnd = at + (/[xX]/.test(source[at + 2] ?? "") ? 3 : 2);
  while (digitsEnd < end && /[0-9a-fA-F]/.test(source[digitsEnd]!)) digitsEnd++;
  const text = source.slice(at, Math.min(end, Math.max(digitsEnd + 1, at + 35)));
  const numeric = NUMERIC.exec(text);
  if (numeric) {
    const code = numeric[1] !== undefined ? parseInt(numeric[1], 10) : parseInt(numeric[2]!, 16);
    return { length: numeric[0].length, text: htmlNumeric(code) };
  }
  const name = NAMED.exec(text);
  if (!name) return null;
  const word = name[1]!;
  if (name[2]) {
    const full = decodeNamedCharacterReference(word);
    if (full !== false) return { length: word.length + 2, text: full };
  }
  // The longest legacy name the letters begin with ("&copyright" is "©right").
  for (let n = Math.min(word.length, 6); n >= 2; n--) {
    const legacy = word.slice(0, n);
    if (LEGACY_NAMES.has(legacy)) return { length: n + 1, text: decodeNamedCharacterReference(legacy) as string };
  }
  return null;
}

// Where the tag at `at` ends (its ">"), as a parser reads it: a ">" inside a quoted attribute
// value does not end it; a comment-like "<!" or "<?" ends at its first ">". -1 when it does not.
function tagEnd(source: string, at: number): number {
  if (source[at + 1] === "!" || source[at + 1] === "?") return source.indexOf(">", at);
  let afterEquals = false;
  for (let i = at + 1; i < source.length; i++) {
    const c = source[i]!;
    if (c === ">") return i;
    if (afterEquals && (c === '"' || c === "'")) {
      const close = source.indexOf(c, i + 1);
      if (close < 0) return -1;
      i = close;
      afterEquals = false;
      continue;
    }
    if (c === "=") afterEquals = true;
    else if (!/\s/.test(c)) afterEquals = false;
  }
  return -1;
}

// The characters raw HTML shows: text outside tags, comments, scripts and styles, references
// decoded. Every tag's edges are places text could go.
function htmlUnits(source: string, start: number, end: number, out: SourceUnit[], edges: number[]) {
  let i = start;
  while (i < end) {
    edges.push(i);
    if (source.startsWith("<!--", i)) {
      const close = source.indexOf("-->", i + 4);
      i = close < 0 || close + 3 > end ? end : close + 3;
      continue;
    }
    if (source[i] === "<" && /^<\/?[A-Za-z!?]/.test(source.slice(i, i + 3))) {
      const unshown = /^<(script|style|template|noscript)\b/i.exec(source.slice(i, i + 12));
      let close = tagEnd(source, i);
      if (unshown) {
        const endTag = source.toLowerCase().indexOf(`</${unshown[1]!.toLowerCase()}`, i);
        if (endTag >= 0) close = source.indexOf(">", endTag);
      }
      i = close < 0 || close >= end ? end : close + 1;
      continue;
    }
    if (source[i] === "&") {
      const ref = htmlReference(source, i, end);
      if (ref) {
        out.push({ text: ref.text, start: i, end: i + ref.length });
        i += ref.length;
        continue;
      }
    }
    out.push({ text: source[i]!, start: i, end: i + 1 });
    i++;
  }
  edges.push(end);
}

// The shown characters of a chunk in source order, and every offset where a token begins or
// ends (the places typed text could go).
// Inline constructs that typed text can stop being what they are; each has a form that says
// the same with the typed text in it.
interface Construct {
  kind: "autolink" | "code" | "shortcut" | "collapsed" | "emphasis" | "raw";
  start: number;
  end: number;
  // Where a reference link's label ends (after its "]"), and the label as written; for
  // emphasis, the length of its markers and its element's name.
  labelEnd: number;
  label: string;
}

const EMPHASIS: Record<string, string> = { emphasis: "em", strong: "strong", strikethrough: "del" };

interface SourceUnits {
  units: SourceUnit[];
  edges: number[];
  constructs: Construct[];
}

// The last few chunks read: every edit of an element reads its chunk as it was again.
const read = new Map<string, SourceUnits>();
const READ_KEPT = 8;

function sourceUnits(source: string, markdown: boolean): SourceUnits {
  const key = `${markdown ? "md" : "html"}:${source}`;
  const known = read.get(key);
  if (known) return known;
  const units = readSource(source, markdown);
  read.set(key, units);
  if (read.size > READ_KEPT) read.delete(read.keys().next().value!);
  return units;
}

function readSource(source: string, markdown: boolean): SourceUnits {
  const units: SourceUnit[] = [];
  const edges: number[] = [0, source.length];
  const constructs: Construct[] = [];
  if (!markdown) {
    htmlUnits(source, 0, source.length, units, edges);
    return { units, edges, constructs };
  }
  const events = postprocess(
    parse({ extensions: MARKDOWN_SYNTAX })
      .document()
      .write(preprocess()(source, undefined, true)),
  );
  let hidden = 0;
  const open: { type: string; construct?: Construct }[] = [];
  for (const [kind, token] of events) {
    const type = token.type as string;
    const start = token.start.offset;
    const end = token.end.offset;
    if (kind === "exit") {
      if (HIDDEN.has(type)) hidden--;
      open.pop();
      continue;
    }
    const parent = open[open.length - 1];
    const entry: { type: string; construct?: Construct } = { type };
    open.push(entry);
    if (type in EMPHASIS) {
      entry.construct = { kind: "emphasis", start, end, labelEnd: 0, label: EMPHASIS[type]! };
      constructs.push(entry.construct);
    } else if (parent?.construct?.kind === "emphasis" && /Sequence$/.test(type) && parent.construct.labelEnd === 0) {
      parent.construct.labelEnd = end - start;
    } else if (type === "autolink" || type === "codeText" || type === "link") {
      entry.construct = { kind: type === "codeText" ? "code" : type === "link" ? "shortcut" : "autolink", start, end, labelEnd: -1, label: "" };
      constructs.push(entry.construct);
    } else if (parent?.construct && type === "label") {
      parent.construct.labelEnd = end;
      parent.construct.label = source.slice(start + 1, end - 1);
    } else if (parent?.construct && type === "resource") {
      constructs.splice(constructs.indexOf(parent.construct), 1);
      parent.construct = undefined;
    } else if (parent?.construct && type === "reference") {
      parent.construct.kind = "collapsed";
      entry.construct = parent.construct;
    } else if (parent?.construct && type === "referenceString") {
      constructs.splice(constructs.indexOf(parent.construct), 1);
      parent.construct = undefined;
    }
    edges.push(start, end);
    if (HIDDEN.has(type)) hidden++;
    if (hidden > 0) continue;
    if (TEXT_TOKENS.has(type)) {
      for (let i = start; i < end; i++) {
        edges.push(i);
        const long = type === "data" && source[i] === "&" ? LONG_NUMERIC.exec(source.slice(i, i + 12)) : null;
        if (long && i + long[0].length <= end) {
          units.push({ text: "\ufffd", start: i, end: i + long[0].length });
          i += long[0].length - 1;
          continue;
        }
        units.push({ text: source[i]!, start: i, end: i + 1 });
      }
    } else if (type === "characterEscapeValue") {
      units.push({ text: source.slice(start, end), start: start - 1, end });
    } else if (type === "characterReference") {
      units.push({ text: markdownReference(source.slice(start, end)), start, end });
    } else if (type === "htmlFlowData" || type === "htmlTextData") {
      htmlUnits(source, start, end, units, edges);
    }
  }
  // Footnote calls without a definition show (some of) their source as written.
  const raw = rawFootnoteCalls(events, source);
  const kept = raw.length === 0 ? units : units.filter((u) => !raw.some(({ start, end }) => u.start >= start && u.start < end));
  for (const { start, end, text, offsets } of raw) {
    constructs.push({ kind: "raw", start, end, labelEnd: 0, label: "" });
    offsets.forEach((at, n) => {
      if (at >= 0) kept.push({ text: text[n]!, start: at, end: at + 1 });
    });
    for (let i = start; i < end; i++) edges.push(i);
  }
  if (raw.length > 0) kept.sort((a, b) => a.start - b.start);
  return { units: kept, edges, constructs: constructs.filter((c) => c.kind !== "collapsed" || c.labelEnd >= 0) };
}

// For each shown unit the first and last source units it comes from (characters matched in
// order, white space and what the source does not show skipped; a dash comes from two or three
// hyphens); -1 where none.
interface Alignment {
  first: number[];
  last: number[];
}

// How far past a character that does not match the alignment looks for the text to go on.
const RESYNC_WINDOW = 48;
const RESYNC_RUN = 6;
const MIN_AGREEING = 3;
const MAX_LOST = 64;

function align(shown: readonly ShownUnit[], units: readonly SourceUnit[]): Alignment {
  let chars = "";
  const at: number[] = [];
  const first = shown.map(() => -1);
  const last = shown.map(() => -1);
  shown.forEach((u, i) => {
    if (u.kind !== "char") return;
    for (const c of typedForm(u.ch)) {
      if (/\s/.test(c)) continue;
      chars += c;
      at.push(i);
    }
  });
  const texts = units.map((u) => typedForm(u.text).replace(/\s/g, ""));
  // How many of the next `run` source units from k show the characters from i, in a row (all
  // of them where the text ends first).
  const agreeing = (k: number, i: number, run: number): number => {
    let n = 0;
    for (; n < run && k < units.length; k++) {
      const t = texts[k]!;
      if (t === "") continue;
      if (!chars.startsWith(t, i)) return n;
      i += t.length;
      n++;
    }
    return k >= units.length && i >= chars.length ? run : n;
  };
  // The source's shown text in one string, and where each unit begins in it.
  const starts: number[] = [];
  let sourceText = "";
  for (const t of texts) {
    starts.push(sourceText.length);
    sourceText += t;
  }
  const FAR = 12;
  const farSkip = (k: number, i: number): [number, number] | null => {
    const fromUnit = starts[k]!;
    const shownAt = chars.indexOf(sourceText.slice(fromUnit, fromUnit + FAR), i + 1);
    const sourceAt = sourceText.indexOf(chars.slice(i, i + FAR), fromUnit + 1);
    // Only where a unit begins.
    let unitAt = -1;
    if (sourceAt >= 0) {
      let lo = k;
      let hi = units.length - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (starts[mid]! < sourceAt) lo = mid + 1;
        else hi = mid;
      }
      if (starts[lo] === sourceAt) unitAt = lo;
    }
    const shownJump = shownAt >= 0 ? shownAt - i : Infinity;
    const sourceJump = unitAt >= 0 ? sourceAt - fromUnit : Infinity;
    if (shownJump === Infinity && sourceJump === Infinity) return null;
    return shownJump <= sourceJump ? [0, shownJump] : [unitAt - k, 0];
  };
  let lost = 0;
  let k = 0;
  let i = 0;
  while (i < chars.length && k < units.length) {
    const t = texts[k]!;
    if (t === "") {
      k++;
      continue;
    }
    if (chars.startsWith(t, i)) {
      for (let j = 0; j < t.length; j++) {
        const shownAt = at[i + j]!;
        if (first[shownAt] === -1) first[shownAt] = k;
        last[shownAt] = k;
      }
      i += t.length;
      k++;
      continue;
    }
    // Source characters the page does not show (a heading's attributes, a script's text), or
    // shown text the source does not give (a footnote's number): the skip after which most
    // characters agree again, the shortest first and on one side only before both. Fewer
    // than MIN_AGREEING in a row is chance: then one source character is taken as unshown.
    let skip: [number, number] = [1, 0];
    let best = MIN_AGREEING - 1;
    search: for (let size = 1; size <= RESYNC_WINDOW; size++) {
      for (const shownSkip of [0, size, ...Array.from({ length: size - 1 }, (_, n) => n + 1)]) {
        const unitSkip = size - shownSkip;
        if (k + unitSkip >= units.length || i + shownSkip >= chars.length) continue;
        const run = agreeing(k + unitSkip, i + shownSkip, RESYNC_RUN);
        if (run > best) {
          best = run;
          skip = [unitSkip, shownSkip];
          if (run >= RESYNC_RUN) break search;
        }
      }
    }
    // Beyond the window: the nearest place further on where a dozen characters of one side
    // come again on the other.
    if (best < MIN_AGREEING) {
      const far = farSkip(k, i);
      // Text that agrees nowhere: the rest stays unplaced rather than searched at length.
      if (far === null && ++lost > MAX_LOST) break;
      skip = far ?? skip;
    }
    k += skip[0];
    i += skip[1];
  }
  return { first, last };
}

// ---- placing one change ----

export interface Rendering {
  markdown: boolean;
  // The whole file the chunk is part of: its link reference and footnote definitions are in
  // effect in every chunk of it.
  fileText?: string;
}

// How many renderings edits were checked against (the benchmark reads it).
export const renderings = { count: 0 };

// The last few renderings: every edit of an element renders its chunk as it was again.
const rendered = new Map<string, string>();
const RENDERED_KEPT = 8;

// renderChunk() - the chunk's HTML as the page shows it.
export function renderChunk(chunk: string, how: Rendering): string {
  if (!how.markdown) return chunk;
  const known = rendered.get(chunk);
  if (known !== undefined) return known;
  const html = markdownToHtml(chunk);
  rendered.set(chunk, html);
  if (rendered.size > RENDERED_KEPT) rendered.delete(rendered.keys().next().value!);
  return html;
}

// ---- the file's definitions ----

interface Definition {
  // The label as the renderer matches it, and the definition as one line.
  key: string;
  line: string;
}

// The last file read for its definitions.
let definitionsRead: { text: string; definitions: Definition[] } | null = null;

// The link reference and footnote definitions of a Markdown file, each as a line to put after
// a chunk (a footnote's own text is left out: the chunk does not show it).
function fileDefinitions(text: string): Definition[] {
  if (definitionsRead?.text === text) return definitionsRead.definitions;
  const definitions: Definition[] = [];
  if (/\[[^\]]*\]:/.test(text)) {
    const body = stripMetadataBlock(text);
    const events = postprocess(parse({ extensions: MARKDOWN_SYNTAX }).document().write(preprocess()(body, undefined, true)));
    let parts: Record<string, string> = {};
    for (const [kind, token] of events) {
      const raw = body.slice(token.start.offset, token.end.offset);
      if (kind === "enter") {
        if (token.type === "definition") parts = {};
        if (/^definition(Label|Destination|Title)$/.test(token.type)) parts[token.type] = raw;
        if (token.type === "gfmFootnoteDefinitionLabel") {
          definitions.push({ key: labelKey(raw.slice(2, -1)), line: `${raw}: note` });
        }
        continue;
      }
      if (token.type !== "definition" || parts.definitionLabel === undefined) continue;
      const title = parts.definitionTitle === undefined ? "" : ` ${parts.definitionTitle}`;
      definitions.push({ key: labelKey(parts.definitionLabel.slice(1, -1)), line: `${parts.definitionLabel}: ${parts.definitionDestination ?? "<>"}${title}` });
    }
  }
  definitionsRead = { text, definitions };
  return definitions;
}

// A label as the renderers compare labels: case and runs of white space do not count.
const labelKey = (label: string) => label.replace(/[\t\n\r ]+/g, " ").trim().toLowerCase().toUpperCase();

// The definitions whose label a text may use.
function definitionsFor(text: string, definitions: readonly Definition[]): string[] {
  if (definitions.length === 0 || !text.includes("[")) return [];
  const key = labelKey(text);
  return definitions.filter((d) => d.key !== "" && key.includes(d.key)).map((d) => d.line);
}

// The chunk's HTML as the page shows it with the file's definitions in effect: the
// definitions it may use put after it (they show nothing; the footnotes they make are
// shown at the page's end, not in the chunk).
function renderWithDefinitions(chunk: string, how: Rendering): string {
  const lines = definitionsFor(chunk, fileDefinitions(how.fileText ?? ""));
  if (lines.length === 0) return renderChunk(chunk, how);
  const html = renderChunk(`${chunk}\n\n${lines.join("\n\n")}`, how);
  const notes = html.lastIndexOf("<section data-footnotes");
  return notes < 0 || renderChunk(chunk, how).includes("<section data-footnotes") ? html : html.slice(0, notes);
}

// The ways the page may have rendered the chunk: alone, and with its file's definitions when
// the file has any.
type Renderer = (chunk: string) => ShownUnit[];
function renderers(how: Rendering): Renderer[] {
  const alone: Renderer = (chunk) => describeHtml(renderChunk(chunk, how));
  if (!how.markdown || fileDefinitions(how.fileText ?? "").length === 0) return [alone];
  return [alone, (chunk) => describeHtml(renderWithDefinitions(chunk, how))];
}

// How typed text may be written at a place: as typed, with backslash escapes, or with
// character references where escapes do not work (raw HTML); the rendering decides.
function forms(typed: string): string[] {
  if (typed === "") return [""];
  const special = /[\\`*_[\]<>&|~!#]/g;
  // Hyphens, dots and straight quotes the service would turn into dashes, ellipses and curly
  // quotes.
  const smart = /[-.'"]/g;
  const out = [
    typed,
    typed.replace(special, (c) => `\\${c}`),
    typed.replace(smart, (c) => `\\${c}`),
    typed.replace(/[\\`*_[\]<>&|~!#\-.'"]/g, (c) => `\\${c}`),
    typed.replace(/\|/g, "\\|"),
    typed.replace(/[&<>]/g, (c) => `&#${c.charCodeAt(0)};`),
    typed.replace(special, (c) => `&#${c.charCodeAt(0)};`),
    typed.replace(/[\s!-/:-@[-`{-~]/g, (c) => `&#${c.charCodeAt(0)};`),
  ];
  return [...new Set(out)];
}

// At most this many renderings of the block per change, the first ones for plain edits: a change
// not decided within them is refused.
const MAX_TRIES = 40;
const FIRST_TRIES = 24;
// How many places before and after removed text a replacement may reach.
const SPAN_PLACES = 4;
// Characters the service's smart punctuation joins into dashes, ellipses and curly quotes.
const SMART_MARKS = /^[-.'"]$/;

// The chunk with `next` shown where it shows `now`; null when no edit near the change does it.
function placeChange(chunk: string, now: readonly ShownUnit[], next: readonly ShownUnit[], how: Rendering, checks: readonly Renderer[]): string | null {
  const shorter = Math.min(now.length, next.length);
  let p = 0;
  while (p < shorter && same(now[p]!, next[p]!)) p++;
  let s = 0;
  while (s < shorter - p && same(now[now.length - 1 - s]!, next[next.length - 1 - s]!)) s++;
  const q = now.length - s;
  const typedUnits = next.slice(p, next.length - s);
  if (typedUnits.some((u) => u.kind !== "char" && u.kind !== "space")) return null;
  if (now.slice(p, q).some((u) => u.kind !== "char" && u.kind !== "space")) return null;
  const typed = typedUnits.map((u) => u.ch).join("");
  const { units, edges, constructs } = sourceUnits(chunk, how.markdown);
  const { first, last } = align(now, units);
  let lo = 0;
  for (let i = p - 1; i >= 0; i--) {
    if (last[i]! >= 0) {
      lo = units[last[i]!]!.end;
      break;
    }
  }
  let hi = chunk.length;
  for (let i = q; i < now.length; i++) {
    if (first[i]! >= 0) {
      hi = units[first[i]!]!.start;
      break;
    }
  }
  let delStart: number | null = null;
  let delEnd: number | null = null;
  for (let i = p; i < q; i++) {
    if (first[i]! < 0) continue;
    delStart ??= units[first[i]!]!.start;
    delEnd = units[last[i]!]!.end;
  }
  if (hi < lo || (delStart !== null && (delStart < lo || delEnd! > hi))) return null;
  const places = [...new Set(edges)].filter((e) => e >= lo && e <= hi).sort((a, b) => a - b);
  // The source spans the change may replace, linear in the block: typed text goes at a place;
  // removed text takes its own source and the markup next to it, a few places either way.
  const spans: [number, number][] = [];
  if (q === p) {
    for (const at of places) spans.push([at, at]);
  } else if (delStart !== null) {
    const froms = places.filter((e) => e <= delStart).slice(-SPAN_PLACES);
    const tos = places.filter((e) => e >= delEnd!).slice(0, SPAN_PLACES);
    for (const from of froms) for (const to of tos) spans.push([from, to]);
  } else {
    // Shown text that no source character gives (white space the page put there) may be
    // replaced at a place, or with the source next to it.
    places.forEach((from, n) => {
      for (const to of places.slice(n, n + 1 + SPAN_PLACES)) spans.push([from, to]);
    });
  }
  // Text typed in the context of the character before it goes near that character.
  // At a block's start the source before it is another block's: text goes near what follows.
  const leftFirst =
    typedUnits.length === 0 || (p > 0 && typedUnits[0]!.ctx === now[p - 1]!.ctx && now[p - 1]!.kind !== "start");
  const candidates: { from: number; to: number; text: string; size: number; order: number }[] = [];
  // Next to no-break spaces the typed white space may be the source's own.
  const hardNear = typedUnits.some((u) => u.hard) || now.slice(p, q).some((u) => u.hard);
  const typings = hardNear ? [typed, typed.trimStart(), typed.trimEnd(), typed.trim()] : [typed];
  const texts = [...new Set(typings.flatMap(forms))];
  const add = (from: number, to: number, text: string, extra: number) => {
    const edited = chunk.slice(Math.max(0, from - 1), from) + text + chunk.slice(to, to + 1);
    // Rather no doubled white space, and no typed text left before a line end when the
    // line goes on after it.
    const doubled = /[ \t]{2}/.test(edited) && !/[ \t]{2}/.test(chunk.slice(Math.max(0, from - 1), to + 1));
    const beforeLineEnd = /[\r\n]/.test(chunk[to] ?? "") && text !== "" && q < now.length && now[q]!.kind !== "start";
    const size = to - from + text.length + extra + (doubled ? 2 : 0) + (beforeLineEnd ? 2 : 0);
    candidates.push({ from, to, text, size, order: leftFirst ? from : -to });
  };
  // A no-break space of the source removed from a run of them: the reference or character alone.
  const nbspUnits = hardNear ? units.filter((u) => u.text === NBSP && u.start >= lo && u.end <= hi) : [];
  for (const u of nbspUnits) for (const text of texts) add(u.start, u.end, text, u.start - u.end);
  for (const [from, to] of spans) {
    // White space typed next to white space of the source is already there
    // (a line's trailing white space, which the page does not show).
    const trailing = /[ \t]/.test(chunk[from - 1] ?? "") && /^[\r\n]?$/.test(chunk[to] ?? "");
    const own = trailing ? texts.map((t) => t.replace(/^ +/, "")) : [];
    for (const text of new Set([...texts, ...own])) {
      add(from, to, text, 0);
      if (!how.markdown) continue;
      // Text that would make smart punctuation of the characters beside it ("a-" and "-b"
      // joined into a dash) takes them escaped.
      const before = SMART_MARKS.test(chunk[from - 1] ?? "") && chunk[from - 2] !== "\\";
      const after = SMART_MARKS.test(chunk[to] ?? "");
      if (before) add(from - 1, to, `\\${chunk[from - 1]}${text}`, 1);
      if (after) add(from, to + 1, `${text}\\${chunk[to]}`, 1);
      if (before && after) add(from - 1, to + 1, `\\${chunk[from - 1]}${text}\\${chunk[to]}`, 2);
      // A "^" typed after a "[" makes a footnote call of the brackets, which the service
      // may show otherwise (across lines, without a definition): with the "[" escaped it is text.
      if (text.startsWith("^") && chunk[from - 1] === "[" && chunk[from - 2] !== "\\") add(from - 1, to, `\\[${text}`, 1);
    }
  }
  candidates.sort((a, b) => a.size - b.size || a.order - b.order);
  let tries = 0;
  // An edit is taken when the page shows what the canvas shows however the page renders it.
  const verified = (edited: string) => {
    if (tries >= MAX_TRIES) return false;
    tries++;
    return checks.every((check) => {
      renderings.count++;
      return sameShown(check(edited), next);
    });
  };
  for (const c of candidates) {
    if (tries >= FIRST_TRIES) break;
    const edited = chunk.slice(0, c.from) + c.text + chunk.slice(c.to);
    if (verified(edited)) return edited;
  }
  // Where the change makes a construct stop being one, a form that says the same.
  const at = Math.max(0, p - 1);
  const near = constructs.filter((k) => k.start <= hi && k.end >= lo);
  // Emphasis that would stop opening or closing: with "*" for "_" (which does not open or close
  // inside a word), or as HTML tags.
  for (const k of near.filter((c) => c.kind === "emphasis" && c.labelEnd > 0)) {
    const n = k.labelEnd;
    const variants: { open: string; close: string }[] = [{ open: `<${k.label}>`, close: `</${k.label}>` }];
    if (chunk[k.start] === "_") variants.unshift({ open: "*".repeat(n), close: "*".repeat(n) });
    for (const { open, close } of variants) {
      const base = chunk.slice(0, k.start) + open + chunk.slice(k.start + n, k.end - n) + close + chunk.slice(k.end);
      const moved = (x: number) => (x <= k.start ? x : x < k.start + n ? k.start : x + open.length - n + (x >= k.end ? close.length - n : 0));
      for (const c of candidates.slice(0, MAX_TRIES)) {
        if (tries >= MAX_TRIES) return null;
        const edited = base.slice(0, moved(c.from)) + c.text + base.slice(moved(c.to));
        if (verified(edited)) return edited;
      }
    }
  }
  // A footnote call without a definition shows its source as written, so a backslash typed
  // before its "]" cannot show there: with its "[" escaped it is plain text.
  for (const k of near.filter((c) => c.kind === "raw")) {
    const base = chunk.slice(0, k.start) + "\\" + chunk.slice(k.start);
    const moved = (x: number) => (x <= k.start ? x : x + 1);
    for (const c of candidates.slice(0, MAX_TRIES)) {
      if (tries >= MAX_TRIES) return null;
      const edited = base.slice(0, moved(c.from)) + c.text + base.slice(moved(c.to));
      if (verified(edited)) return edited;
    }
  }
  for (const k of near) {
    if (k.kind === "emphasis" || k.kind === "raw") continue;
    if (k.kind === "shortcut" || k.kind === "collapsed") {
      // [label] and [label][] become [text][label]: the label still names the definition.
      const inside = candidates.filter((c) => c.from > k.start && c.to < k.labelEnd).slice(0, MAX_TRIES);
      for (const c of inside) {
        const delta = c.text.length - (c.to - c.from);
        const edited = chunk.slice(0, c.from) + c.text + chunk.slice(c.to, k.labelEnd) + `[${k.label}]` + chunk.slice(k.kind === "collapsed" ? k.end : k.labelEnd);
        if (delta !== 0 || c.text !== "") {
          if (verified(edited)) return edited;
        }
      }
      continue;
    }
    const run = runAround(next, typedUnits.length > 0 ? p : at);
    if (run === null) continue;
    if (k.kind === "autolink") {
      // <address> becomes [text](address).
      const href = />a\[([^\]]*)\]$/.exec(run.ctx)?.[1];
      if (href === undefined) continue;
      const target = /[\s()<>]/.test(href) ? `<${href.replace(/[<>]/g, (c) => `&#${c.charCodeAt(0)};`)}>` : href;
      for (const text of forms(run.text)) {
        const edited = chunk.slice(0, k.start) + `[${text}](${target})` + chunk.slice(k.end);
        if (verified(edited)) return edited;
      }
      continue;
    }
    // A code span takes a fence longer than any run of backticks in it.
    const longest = Math.max(0, ...(run.text.match(/`+/g) ?? []).map((r) => r.length));
    const fence = "`".repeat(longest + 1);
    const pad = run.text.startsWith("`") || run.text.endsWith("`") || /^ .* $/.test(run.text) ? " " : "";
    const edited = chunk.slice(0, k.start) + fence + pad + run.text + pad + fence + chunk.slice(k.end);
    if (verified(edited)) return edited;
  }
  return null;
}

// The characters around `index` that share its context, and that context.
function runAround(units: readonly ShownUnit[], index: number): { text: string; ctx: string } | null {
  const u = units[index];
  if (!u || (u.kind !== "char" && u.kind !== "space")) return null;
  let from = index;
  let to = index + 1;
  const alike = (v: ShownUnit | undefined) => v !== undefined && v.ctx === u.ctx && (v.kind === "char" || v.kind === "space");
  while (alike(units[from - 1])) from--;
  while (alike(units[to])) to++;
  return { text: units.slice(from, to).map((v) => v.ch).join(""), ctx: u.ctx };
}

// ---- placing what was typed in one element ----

export interface CanvasPlacement {
  // The chunk's text with every change that could be placed; equal to the chunk when none.
  chunk: string;
  // Nothing shown changed (a style change, white space the page collapses).
  unchanged: boolean;
  // The numbers (blockElements order) of the block elements whose typing was refused; all
  // typing in the element was refused when `whole`.
  refused: number[];
  whole: boolean;
}

// Units of one block element's own content, between the starts that frame it.
interface Segment {
  element: string;
  units: ShownUnit[];
}

function segments(units: readonly ShownUnit[]): Segment[] {
  const out: Segment[] = [];
  for (const u of units) {
    if (u.kind === "start" || out.length === 0) out.push({ element: u.element, units: [] });
    out[out.length - 1]!.units.push(u);
  }
  return out;
}

// The number of the block element in a path such as "/ul0/li3" (-1 for the root).
const elementNumber = (path: string) => {
  const m = /(\d+)$/.exec(path);
  return m ? Number(m[1]) : -1;
};

// placeCanvasText() - the chunk's text with what the user typed into its element placed, the
// element having shown `beforeHtml` (while it agreed with the chunk) and showing `afterHtml`.
// Each block element's typing is placed or refused on its own.
export function placeCanvasText(chunk: string, beforeHtml: string, afterHtml: string, how: Rendering): CanvasPlacement {
  const before = describeHtml(beforeHtml);
  const after = describeHtml(afterHtml);
  const unchanged = { chunk, unchanged: true, refused: [], whole: false };
  if (sameShown(before, after)) return unchanged;
  const refuseAll = { chunk, unchanged: false, refused: [], whole: true };
  // The element must show what its source gives, else nothing can be placed in it; edits are
  // checked in each way of rendering it that gives what it shows.
  const all = renderers(how);
  const shownBy = all.map((render) => {
    renderings.count++;
    return render(chunk);
  });
  const checks = all.filter((_, i) => sameSoftShown(shownBy[i]!, before));
  const rendered = shownBy.find((units) => sameSoftShown(units, before));
  if (!rendered) return sameSoftShown(before, after) ? unchanged : refuseAll;
  const firm = firmSpaces(after, before, rendered, rawTextOf(beforeHtml), rawTextOf(afterHtml));
  if (sameShown(rendered, firm)) return unchanged;
  const was = segments(rendered);
  const now = segments(firm);
  if (was.length !== now.length || was.some((seg, i) => seg.element !== now[i]!.element)) return refuseAll;
  const changed: string[] = [];
  was.forEach((seg, i) => {
    if (!sameShown(seg.units, now[i]!.units) && !changed.includes(seg.element)) changed.push(seg.element);
  });
  const placed = new Set<string>();
  const refused: number[] = [];
  const shownWith = (elements: ReadonlySet<string>) =>
    was.flatMap((seg, i) => (elements.has(seg.element) ? now[i]!.units : seg.units));
  let text = chunk;
  let shown = rendered;
  for (const element of changed) {
    const next = shownWith(new Set([...placed, element]));
    const edited = placeChange(text, shown, next, how, checks);
    if (edited === null) {
      refused.push(elementNumber(element));
      continue;
    }
    text = edited;
    shown = next;
    placed.add(element);
  }
  // Typing directly in the element itself (no block of its own) goes back as a whole.
  if (refused.includes(-1)) return refuseAll;
  return { chunk: text, unchanged: false, refused, whole: false };
}

// The white space whose spaces count in the canvas after typing: where the source's no-break
// spaces are (the rendering has them where the canvas showed them before). Elsewhere a browser
// puts in no-break spaces to show typed spaces, which the file gets as plain spaces.
function firmSpaces(after: readonly ShownUnit[], before: readonly ShownUnit[], rendered: readonly ShownUnit[], was: string, now: string): ShownUnit[] {
  const shorter = Math.min(was.length, now.length);
  let p = 0;
  while (p < shorter && was[p] === now[p]) p++;
  let s = 0;
  while (s < shorter - p && was[was.length - 1 - s] === now[now.length - 1 - s]) s++;
  const unitOf = new Map<number, number>();
  before.forEach((u, k) => u.nbsp?.forEach((at) => unitOf.set(at, k)));
  return after.map((u) => {
    if (!u.nbsp) return u;
    // Its spaces count when one of its no-break spaces was there before, in white space where
    // the rendering has no-break spaces too.
    const counts = u.nbsp.some((at) => {
      const old = at < p ? at : at >= now.length - s ? at - now.length + was.length : -1;
      const k = unitOf.get(old);
      return k !== undefined && (rendered[k]?.hard ?? 0) > 0;
    });
    return counts ? u : { ...u, hard: 0 };
  });
}

const rawTextOf = (html: string) => rawText(fragment(html));

// restoredHtml() - `afterHtml` with the own content (text and inline elements, not the blocks
// inside) of the refused block elements as `beforeHtml` had it.
export function restoredHtml(beforeHtml: string, afterHtml: string, refused: readonly number[]): string {
  const was = fragment(beforeHtml);
  const now = fragment(afterHtml);
  const wasBlocks = blockElements(was);
  const nowBlocks = blockElements(now);
  for (const n of refused) {
    const from = wasBlocks[n];
    const to = nowBlocks[n];
    if (from && to) restoreOwnContent(from, to, wasBlocks, nowBlocks);
  }
  const holder = document.createElement("div");
  holder.append(now);
  return holder.innerHTML;
}

// Puts `from`'s own content into `to`, keeping the block elements inside `to` as they are.
export function restoreOwnContent(from: Element, to: Element, wasBlocks: readonly Element[], nowBlocks: readonly Element[]) {
  const copy = (node: Node): Node => {
    if (node.nodeType === 1 && BLOCK_TAGS.has((node as Element).localName)) {
      const n = wasBlocks.indexOf(node as Element);
      const kept = n >= 0 ? nowBlocks[n] : undefined;
      if (kept) return kept;
    }
    const clone = node.cloneNode(false);
    for (const child of node.childNodes) clone.appendChild(copy(child));
    return clone;
  };
  const children = [...from.childNodes].map(copy);
  to.replaceChildren(...children);
}

// The one span of `before` that `after` replaces.
export function changedSpan(before: string, after: string): { start: number; end: number; text: string } {
  const shorter = Math.min(before.length, after.length);
  let p = 0;
  while (p < shorter && before[p] === after[p]) p++;
  let s = 0;
  while (s < shorter - p && before[before.length - 1 - s] === after[after.length - 1 - s]) s++;
  return { start: p, end: before.length - s, text: after.slice(p, after.length - s) };
}

// A page source written as HTML shows its chunks as written; every other source is Markdown.
export const isMarkdownFile = (file: string) => !/\.html?$/i.test(file);

// changedBlocks() - the numbers of the block elements whose own content the typing changed;
// null when it changed the element's blocks themselves or typed outside any block.
export function changedBlocks(beforeHtml: string, afterHtml: string): number[] | null {
  const was = segments(describeHtml(beforeHtml));
  const now = segments(describeHtml(afterHtml));
  if (was.length !== now.length || was.some((seg, i) => seg.element !== now[i]!.element)) return null;
  const out: number[] = [];
  was.forEach((seg, i) => {
    const n = elementNumber(seg.element);
    if (!sameShown(seg.units, now[i]!.units) && !out.includes(n)) out.push(n);
  });
  return out.includes(-1) ? null : out;
}

// shownTextOf() - the text of an element's content as the canvas reports it.
export function shownTextOf(html: string): string {
  const holder = document.createElement("div");
  holder.innerHTML = html;
  return shownText(holder);
}

// typedInBlocks() - what was typed in the given block elements, for the user to copy.
export function typedInBlocks(beforeHtml: string, afterHtml: string, blocks: readonly number[]): string {
  const was = blockElements(fragment(beforeHtml));
  const now = blockElements(fragment(afterHtml));
  return blocks
    .map((n) => (was[n] && now[n] ? typedText(ownText(was[n]), ownText(now[n])) : ""))
    .filter((t) => t !== "")
    .join(" ");
}

// The text of an element outside the blocks inside it.
function ownText(el: Element): string {
  let out = "";
  const walk = (node: Node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3 || child.nodeType === 4) out += child.nodeValue ?? "";
      else if (child.nodeType === 1 && !BLOCK_TAGS.has((child as Element).localName)) walk(child);
      else if (child.nodeType === 1) out += "\n";
    }
  };
  walk(el);
  return out;
}

// blocksGone() - whether the element lost every block it had: no typing does that (the page is
// being put into the canvas again), so it is no edit of the text.
export function blocksGone(beforeHtml: string, afterHtml: string): boolean {
  return blockElements(fragment(beforeHtml)).length > 0 && blockElements(fragment(afterHtml)).length === 0;
}
