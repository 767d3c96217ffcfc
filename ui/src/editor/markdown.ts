// A chunk's Markdown as the service renders it into the page: CommonMark with GFM tables,
// strikethrough, task lists and footnotes (no bare-address links, no tag filter), raw HTML
// kept, smart punctuation, "{#id .class key=value}" heading attributes and a leading metadata
// block dropped. The source pane's edits reach the canvas through it, and a saved page carries
// what it wrote, so it must agree with the service: the shared fixture table under
// testing/markdown-fixtures holds both to the same output.
//
// micromark parses and writes the HTML; two steps of ours run on its events, because it has
// neither: smart punctuation, with the service's pairing of quotes, and heading attributes.
import { decodeNamedCharacterReference } from "decode-named-character-reference";
import { compile, parse, postprocess, preprocess } from "micromark";
import { gfmFootnote, gfmFootnoteHtml } from "micromark-extension-gfm-footnote";
import { gfmStrikethrough, gfmStrikethroughHtml } from "micromark-extension-gfm-strikethrough";
import { gfmTable, gfmTableHtml } from "micromark-extension-gfm-table";
import { gfmTaskListItem } from "micromark-extension-gfm-task-list-item";
import type { CompileContext, Event, HtmlExtension, Token } from "micromark-util-types";

export const MARKDOWN_SYNTAX = [gfmTable(), gfmStrikethrough(), gfmTaskListItem(), gfmFootnote()];
// The service writes a task's box as `<input type="checkbox" checked="" disabled="" />`.
const TASK_HTML: HtmlExtension = {
  enter: {
    taskListCheck(this: CompileContext) {
      this.tag('<input type="checkbox" ');
    },
  },
  exit: {
    taskListCheckValueChecked(this: CompileContext) {
      this.tag('checked="" ');
    },
    taskListCheck(this: CompileContext) {
      this.tag('disabled="" />');
    },
  },
};
const HTML = [gfmTableHtml(), gfmStrikethroughHtml(), TASK_HTML, gfmFootnoteHtml()];

// markdownToHtml() - the empty text for blank input, else the rendered fragment.
export function markdownToHtml(markdown: string): string {
  if (isBlank(markdown)) return "";
  let body = stripMetadataBlock(markdown);
  let events = parseEvents(body);
  const raw = rawFootnoteCalls(events, body);
  if (raw.length > 0) {
    body = withRawText(body, raw);
    events = parseEvents(body);
  }
  const plan = planText(events, body);
  return compile({ allowDangerousHtml: true, htmlExtensions: [...HTML, planned(plan)] })(events);
}

// stripMetadataBlock() - the text after a leading metadata block, or the text unchanged: a
// first line "---" followed by a non-blank line and closed by "---" or "...", or a first line
// "+++" closed by "+++" (trailing blanks allowed on these lines).
export function stripMetadataBlock(markdown: string): string {
  const lines = markdown.split("\n");
  const first = trimEnd(lines[0] ?? "");
  if (first !== "---" && first !== "+++") return markdown;
  // "---" and a blank line is a thematic break, not metadata.
  if (first === "---" && isBlank(lines[1] ?? "")) return markdown;
  for (let i = 1; i < lines.length; i++) {
    const line = trimEnd(lines[i] ?? "");
    if (line === first || (first === "---" && line === "...")) return lines.slice(i + 1).join("\n");
  }
  return markdown;
}

const parseEvents = (text: string): Event[] =>
  postprocess(parse({ extensions: MARKDOWN_SYNTAX }).document().write(preprocess()(text, undefined, true)));

// ---- footnote calls without a definition ----
// The service takes every "[^...]" that is not a link for a footnote call, and one without a
// definition is written back as its source text: no escapes, emphasis or smart punctuation in
// it, and nothing in it pairs with what is outside. micromark reads such brackets as text.
// The service copies that text by columns: from after "[^" as many characters as the "]"
// stands columns right of the "[" less two. On one line that is the text as written; across
// lines the columns are of different lines, so less of it is kept (often none: "[^]").

// Brackets of inline text as the service pairs them: the text of runs of these.
const BRACKET_RUNS = new Set(["paragraph", "atxHeadingText", "setextHeadingText", "tableHeader", "tableData"]);

// One call shown as its source: the span ("[" to "]" inclusive), the text it shows and the
// source offset of each of its characters (-1 where none gives it).
export interface RawCall {
  start: number;
  end: number;
  text: string;
  offsets: number[];
}

// rawFootnoteCalls() - the footnote calls without a definition of a parsed text, outermost
// only (a call inside another is part of the other's text).
export function rawFootnoteCalls(events: Event[], source: string): RawCall[] {
  if (!/\[(?:\^|\\\^|&)/.test(source)) return [];
  const out: RawCall[] = [];
  let openers: { at: number; active: boolean; image: boolean }[] = [];
  let runStart = 0;
  let verbatim = 0;
  for (const [kind, token] of events) {
    if (BRACKET_RUNS.has(token.type)) {
      openers = [];
      runStart = token.start.offset;
      continue;
    }
    if (VERBATIM.has(token.type)) verbatim += kind === "enter" ? 1 : -1;
    if (kind !== "enter" || verbatim > 0) continue;
    // A link, once made, makes every "[" before it plain text.
    if (token.type === "link") openers.forEach((o) => (o.active = false));
    if (token.type !== "data") continue;
    for (let i = token.start.offset; i < token.end.offset; i++) {
      if (source[i] === "[") {
        openers.push({ at: i, active: true, image: source[i - 1] === "!" && i - 1 >= token.start.offset });
        continue;
      }
      if (source[i] !== "]") continue;
      const opener = openers.pop();
      if (!opener?.active || opener.image) continue;
      const caret = caretAt(source, opener.at + 1);
      if (caret === null || i <= caret.end) continue;
      const count = column(source, i, runStart) - column(source, opener.at, runStart) - 2;
      // After an escaped caret the text runs on past the "]"; after a reference it is taken
      // from no text at all (nothing to show but that something is there).
      let inner = lineText(source, caret.end, count);
      if (caret.reference) inner = count > 0 ? [-1] : [];
      const offsets = [opener.at, caret.reference ? -1 : caret.end - 1, ...inner, i];
      const text = "[^" + inner.map((at) => (at < 0 ? "\ufffd" : source[at])).join("") + "]";
      // Calls end inner first: an outer one takes the place of those inside it.
      while (out.length > 0 && out[out.length - 1]!.start > opener.at) out.pop();
      out.push({ start: opener.at, end: i + 1, text, offsets });
    }
  }
  return out;
}

// Where a line's inline text begins: after the block's start on its first line, else after
// the line's indentation and block quote markers.
function lineStart(source: string, at: number, runStart: number): number {
  let start = source.lastIndexOf("\n", at - 1) + 1;
  if (start <= runStart) return runStart;
  while (start < at && /[ \t>]/.test(source[start]!)) start++;
  return start;
}
const column = (source: string, at: number, runStart: number) => at - lineStart(source, at, runStart);

// The offsets of the first `count` characters of inline text from `from`, line prefixes
// left out.
function lineText(source: string, from: number, count: number): number[] {
  const out: number[] = [];
  for (let i = from; i < source.length && out.length < count; i++) {
    out.push(i);
    if (source[i] !== "\n") continue;
    while (i + 1 < source.length && /[ \t>]/.test(source[i + 1]!)) i++;
  }
  return out;
}

// A "^" at `at` as the service finds it after a "[": as typed, escaped or as a character
// reference; where it ends. Null when there is none.
const CARET_REFERENCE = /^&(?:#0*94|#[xX]0*5[eE]|Hat);/;
function caretAt(source: string, at: number): { end: number; reference: boolean } | null {
  if (source[at] === "^") return { end: at + 1, reference: false };
  if (source[at] === "\\" && source[at + 1] === "^") return { end: at + 2, reference: false };
  const reference = CARET_REFERENCE.exec(source.slice(at, at + 12));
  return reference ? { end: at + reference[0].length, reference: true } : null;
}

// The text with each call written as character references where it is not a letter, a digit
// or white space: micromark then shows it as the service does.
function withRawText(source: string, calls: RawCall[]): string {
  let out = "";
  let at = 0;
  for (const { start, end, text } of calls) {
    out += source.slice(at, start) + text.replace(/[^\p{L}\p{N}\s]/gu, (c) => `&#${c.codePointAt(0)};`);
    at = end;
  }
  return out + source.slice(at);
}

const isBlank = (text: string) => /^[ \t\r\n\f\v]*$/.test(text);
const trimEnd = (text: string) => text.replace(/[ \t\r]+$/, "");

// ---- text of our own: smart punctuation and heading attributes ----

interface TextPlan {
  // The HTML of each text token whose characters change.
  text: Map<Token, string>;
  // The attributes of each heading that has a valid trailing "{...}", as written in its tag.
  headings: Map<Token, string>;
}

// Text inside these is written as typed: code, raw HTML, addresses and titles, labels of
// definitions and footnotes.
const VERBATIM = new Set([
  "codeText",
  "codeFenced",
  "codeIndented",
  "htmlFlow",
  "htmlText",
  "autolink",
  "resource",
  "reference",
  "definition",
  "gfmFootnoteCall",
  "gfmFootnoteDefinitionLabel",
]);
// Quotes pair only within one run of inline text; a link's text is a run inside its parent's.
const RUNS = new Set(["paragraph", "atxHeadingText", "setextHeadingText", "tableHeader", "tableData", "labelText"]);
const HEADINGS = new Set(["atxHeading", "setextHeading"]);
// Emphasis and strikethrough: once closed, a quote inside that opens nothing stays unpaired.
const ATTENTION = new Set(["emphasis", "strong", "strikethrough"]);

interface Quote {
  pieces: string[];
  index: number;
  char: "'" | '"';
  canOpen: boolean;
  canClose: boolean;
  // Where it stands among its run's quotes, and for one inside emphasis or strikethrough, where
  // the first quote after that closes: no quote from there on pairs with it.
  order: number;
  sealed?: number;
}

// One text token outside verbatim parts and the HTML pieces it is written as.
interface Text {
  token: Token;
  pieces: string[];
}

interface Run {
  token: Token;
  quotes: Quote[];
  // What sits directly in the run, in order (null for other than text); a heading's trailing
  // attributes are read from its last texts.
  children: (Text | null)[];
}

function planText(events: Event[], source: string): TextPlan {
  const texts: Text[] = [];
  const headings = new Map<Token, string>();
  const open: Token[] = [];
  const runs: Run[] = [];
  const headingStack: Token[] = [];
  const attention: { run: Run; from: number }[] = [];
  let verbatim = 0;
  for (const [kind, token] of events) {
    if (kind === "enter") {
      const run = runs.at(-1);
      let text: Text | null = null;
      if (run && token.type === "data" && verbatim === 0) {
        text = { token, pieces: smartPieces(token, source, run) };
        texts.push(text);
      }
      if (run && open.at(-1) === run.token) run.children.push(text);
      open.push(token);
      if (VERBATIM.has(token.type)) verbatim++;
      if (RUNS.has(token.type)) runs.push({ token, quotes: [], children: [] });
      if (run && ATTENTION.has(token.type)) attention.push({ run, from: run.quotes.length });
      if (HEADINGS.has(token.type)) headingStack.push(token);
      continue;
    }
    open.pop();
    if (VERBATIM.has(token.type)) verbatim--;
    if (HEADINGS.has(token.type)) headingStack.pop();
    if (ATTENTION.has(token.type)) {
      const span = attention.pop();
      if (span) for (const quote of span.run.quotes.slice(span.from)) quote.sealed ??= span.run.quotes.length;
    }
    if (!RUNS.has(token.type)) continue;
    const run = runs.pop();
    if (!run) continue;
    pairQuotes(run.quotes);
    const heading = headingStack.at(-1);
    if (!heading || (token.type !== "atxHeadingText" && token.type !== "setextHeadingText")) continue;
    const attributes = takeHeadingAttributes(run);
    if (attributes !== null) headings.set(heading, attributes);
  }
  return { text: new Map(texts.map((t) => [t.token, t.pieces.join("")])), headings };
}

// The HTML pieces of one text token: dashes and ellipses replaced, each quote its own piece
// (filled in when its run ends).
function smartPieces(token: Token, source: string, run: Run): string[] {
  const start = token.start.offset;
  const text = source.slice(start, token.end.offset);
  const pieces: string[] = [];
  let plain = "";
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === "-" && text[i + 1] === "-") {
      let n = i;
      while (text[n] === "-") n++;
      plain += dashes(n - i);
      i = n;
      continue;
    }
    if (text.startsWith("...", i)) {
      plain += "\u2026";
      i += 3;
      continue;
    }
    if (c === "&") {
      const long = LONG_NUMERIC.exec(text.slice(i, i + 12));
      if (long) {
        plain += "\ufffd";
        i += long[0].length;
        continue;
      }
    }
    if (c === '"' || c === "'") {
      pieces.push(encode(plain));
      plain = "";
      // The service reads the characters beside a quote past any run of "~" next to it.
      let b = start + i;
      while (b > 0 && source[b - 1] === "~") b--;
      let a = start + i + 1;
      while (source[a] === "~") a++;
      const before = charBefore(source, b);
      const after = charAfter(source, a);
      const left = !isSpace(after) && (!isPunctuation(after) || isSpace(before) || isPunctuation(before));
      const right = !isSpace(before) && (!isPunctuation(before) || isSpace(after) || isPunctuation(after));
      const quote: Quote = {
        pieces,
        index: pieces.length,
        char: c,
        canOpen: left && !right && before !== "]" && before !== ")",
        canClose: right,
        order: run.quotes.length,
      };
      pieces.push(c === "'" || quote.canClose ? RIGHT[c] : LEFT[c]);
      run.quotes.push(quote);
      i++;
      continue;
    }
    plain += c;
    i++;
  }
  pieces.push(encode(plain));
  return pieces;
}

// The service's renderer takes numeric references of up to 8 digits, micromark of up to 7
// (6 hexadecimal); the longer ones are beyond Unicode.
export const LONG_NUMERIC = /^&#(?:[0-9]{8}|[xX][0-9a-fA-F]{7,8});/;

// numericReference() - the text of a numeric character reference as the service's renderer
// writes it: the code point itself, controls and noncharacters too (micromark writes U+FFFD
// for those); U+FFFD for 0, surrogates and numbers beyond Unicode, and for U+FFFE and U+FFFF,
// which it writes as a byte the page reads as U+FFFD.
export function numericReference(code: number): string {
  if (code === 0 || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff || code === 0xfffe || code === 0xffff) return "\ufffd";
  return String.fromCodePoint(code);
}

const LEFT = { "'": "\u2018", '"': "\u201c" };
const RIGHT = { "'": "\u2019", '"': "\u201d" };

// A run of hyphens: em dashes where it divides by three, else en dashes where it divides by
// two, else em dashes followed by one or two en dashes.
function dashes(count: number): string {
  let em = 0;
  let en = 0;
  if (count % 3 === 0) em = count / 3;
  else if (count % 2 === 0) en = count / 2;
  else if (count % 3 === 2) {
    em = (count - 2) / 3;
    en = 1;
  } else {
    em = (count - 4) / 3;
    en = 2;
  }
  return "\u2014".repeat(em) + "\u2013".repeat(en);
}

// Each closing quote, left to right, takes the nearest open quote of its kind before it; a
// closer that finds none bounds later searches and stays a right quote.
function pairQuotes(quotes: Quote[]): void {
  const stack = quotes.filter((q) => q.canOpen || q.canClose).map((quote) => ({ quote, live: true }));
  const bottom = { "'": -1, '"': -1 };
  stack.forEach((closer, i) => {
    const { quote } = closer;
    if (!closer.live || !quote.canClose) return;
    let found: (typeof stack)[number] | undefined;
    for (let j = i - 1; j > bottom[quote.char] && !found; j--) {
      const o = stack[j];
      const open = o?.live && o.quote.canOpen && o.quote.char === quote.char;
      if (open && (o.quote.sealed === undefined || quote.order < o.quote.sealed)) found = o;
    }
    quote.pieces[quote.index] = RIGHT[quote.char];
    if (found) {
      found.quote.pieces[found.quote.index] = LEFT[quote.char];
      found.live = false;
      closer.live = false;
      return;
    }
    bottom[quote.char] = i - 1;
    if (!quote.canOpen) closer.live = false;
  });
}

// The attributes of a heading whose text ends in a valid "{...}"; its text tokens lose the
// braces and the blanks before them. Null when the heading has none.
function takeHeadingAttributes(run: Run): string | null {
  // The renderer reads them from the heading's last text: the text tokens at its end.
  let first = run.children.length;
  while (first > 0 && run.children[first - 1]) first--;
  const tail = run.children.slice(first) as Text[];
  if (tail.length === 0) return null;
  const text = tail.map((c) => c.pieces.join("")).join("");
  const parsed = headingAttributes(decode(text));
  if (!parsed) return null;
  tail.forEach((c, n) => {
    c.pieces = [n === 0 ? encode(parsed.text) : ""];
  });
  return parsed.attributes;
}

// headingAttributes() - a text ending in "{...}" of "#id", ".class" and "key=value" tokens
// split into the text before it and the attributes (id, then classes joined by blanks, then
// the rest in order); null when the braces hold anything else or nothing.
export function headingAttributes(literal: string): { text: string; attributes: string } | null {
  const trimmed = trimEnd(literal);
  if (!trimmed.endsWith("}")) return null;
  const open = trimmed.lastIndexOf("{");
  if (open < 0) return null;
  const tokens = trimmed
    .slice(open + 1, -1)
    .split(/[ \t]+/)
    .filter((t) => t !== "");
  if (tokens.length === 0) return null;
  let id: string | null = null;
  const classes: string[] = [];
  const others: string[] = [];
  for (const token of tokens) {
    if (token.length > 1 && token[0] === "#") {
      id = token.slice(1);
      continue;
    }
    if (token.length > 1 && token[0] === ".") {
      classes.push(token.slice(1));
      continue;
    }
    const eq = token.indexOf("=");
    if (eq <= 0 || !/^[A-Za-z_:][A-Za-z0-9_:.-]*$/.test(token.slice(0, eq))) return null;
    const key = token.slice(0, eq);
    const value = token.slice(eq + 1);
    if (key === "id") id = value;
    else if (key === "class") classes.push(value);
    else others.push(` ${key}="${encode(value)}"`);
  }
  let attributes = id === null ? "" : ` id="${encode(id)}"`;
  if (classes.length > 0) attributes += ` class="${encode(classes.join(" "))}"`;
  return { text: trimEnd(trimmed.slice(0, open)), attributes: attributes + others.join("") };
}

// The character before / after an offset as the pairing rules read it: a line end at the
// text's edges.
function charBefore(source: string, offset: number): string {
  if (offset === 0) return "\n";
  const low = source.charCodeAt(offset - 1);
  if (low >= 0xdc00 && low <= 0xdfff && offset >= 2) return source.slice(offset - 2, offset);
  return source.charAt(offset - 1);
}
function charAfter(source: string, offset: number): string {
  if (offset >= source.length) return "\n";
  return String.fromCodePoint(source.codePointAt(offset) as number);
}
const isSpace = (c: string) => /^[\t\n\f\r\p{Zs}]$/u.test(c);
const isPunctuation = (c: string) => /^[!-/:-@[-`{-~]$/.test(c) || /^\p{P}$/u.test(c);

const encode = (text: string) =>
  text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
const decode = (html: string) =>
  html.replace(/&quot;/g, '"').replace(/&gt;/g, ">").replace(/&lt;/g, "<").replace(/&amp;/g, "&");

// Writes the planned text and the headings' start tags with their attributes.
function planned(plan: TextPlan): HtmlExtension {
  let heading: Token | undefined;
  return {
    enter: {
      atxHeading(token) {
        heading = token;
      },
    },
    exit: {
      characterReferenceValue(this: CompileContext, token) {
        const value = this.sliceSerialize(token);
        const kind = this.getData("characterReferenceType");
        this.setData("characterReferenceType");
        if (!kind) {
          this.raw(this.encode(decodeNamedCharacterReference(value) as string));
          return;
        }
        this.raw(this.encode(numericReference(parseInt(value, kind === "characterReferenceMarkerNumeric" ? 10 : 16))));
      },
      data(this: CompileContext, token) {
        const text = plan.text.get(token);
        this.raw(text ?? this.encode(this.sliceSerialize(token)));
      },
      atxHeadingSequence(this: CompileContext, token) {
        // Only the opening sequence writes the tag.
        if (this.getData("headingRank")) return;
        const rank = this.sliceSerialize(token).length;
        this.setData("headingRank", rank);
        this.lineEndingIfNeeded();
        this.tag(`<h${rank}${(heading && plan.headings.get(heading)) ?? ""}>`);
      },
      setextHeading(this: CompileContext, token) {
        const value = this.resume();
        const rank = this.getData("headingRank");
        this.lineEndingIfNeeded();
        this.tag(`<h${rank}${plan.headings.get(token) ?? ""}>`);
        this.raw(value);
        this.tag(`</h${rank}>`);
        this.setData("slurpAllLineEndings");
        this.setData("headingRank");
      },
    },
  };
}
