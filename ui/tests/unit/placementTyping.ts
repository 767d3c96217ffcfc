// Typing at every caret position of Markdown blocks as a browser types into the canvas's
// element, and the check of each placed edit against what the page would show.
import fs from "node:fs";
import path from "node:path";
import { parse, postprocess, preprocess } from "micromark";
import { MARKDOWN_SYNTAX, markdownToHtml } from "../../src/editor/markdown";
import { placeCanvasText } from "../../src/editor/placement";

// ---- the corpus ----

// The top-level blocks of a Markdown text, code blocks left out.
function blocksOf(text: string): string[] {
  const events = postprocess(parse({ extensions: MARKDOWN_SYNTAX }).document().write(preprocess()(text, undefined, true)));
  const out: string[] = [];
  let depth = 0;
  for (const [kind, token] of events) {
    if (kind === "exit") {
      depth--;
      continue;
    }
    depth++;
    if (depth !== 1 || /^(lineEnding|lineEndingBlank|codeFenced|codeIndented|definition)$/.test(token.type)) continue;
    let start = token.start.offset;
    while (start > 0 && text[start - 1] !== "\n") start--;
    let end = token.end.offset;
    while (end > start && /\s/.test(text[end - 1]!)) end--;
    if (end > start) out.push(text.slice(start, end));
  }
  return out;
}

// The blocks of every fourth README of the locked packages (sorted by package name), at most
// 2,000 characters long, every tenth from `offset`: the same blocks on every run of the same lock.
export function readmeBlocks(offset: number, every = 10): string[] {
  const root = path.resolve(__dirname, "../../node_modules");
  const packages: string[] = [];
  for (const name of fs.readdirSync(root).sort()) {
    if (name.startsWith(".")) continue;
    if (name.startsWith("@")) {
      for (const inner of fs.readdirSync(path.join(root, name)).sort()) packages.push(`${name}/${inner}`);
    } else {
      packages.push(name);
    }
  }
  const files: string[] = [];
  for (const pkg of packages) {
    const dir = path.join(root, pkg);
    if (!fs.statSync(dir).isDirectory()) continue;
    const readme = fs.readdirSync(dir).find((f) => /^readme\.md$/i.test(f));
    if (readme) files.push(path.join(dir, readme));
  }
  return files
    .filter((_, i) => i % 4 === 0)
    .flatMap((f) => blocksOf(fs.readFileSync(f, "utf8").replace(/\r\n/g, "\n")))
    .filter((b) => b.length <= 2000)
    .filter((_, i) => i % every === offset);
}

// ---- what the page shows, written independently of the placement ----

const BLOCKS = new Set([
  "blockquote", "caption", "center", "dd", "details", "div", "dl", "dt", "figcaption", "figure", "h1", "h2", "h3",
  "h4", "h5", "h6", "hr", "li", "ol", "p", "pre", "summary", "table", "tbody", "td", "th", "thead", "tr", "ul",
]);

// The page as a reader sees it: block and inline elements (links with their address), text with
// white space collapsed as the page collapses it outside pre, every other character exactly (a
// dash is no hyphen, a curly quote no straight one). A no-break space looks like a space.
function pageForm(html: string): string {
  const template = document.createElement("template");
  template.innerHTML = html;
  let out = "";
  const walk = (node: Node, pre: boolean) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3) {
        const text = (child.nodeValue ?? "").replace(/\u00a0/g, " ");
        out += pre ? text.replace(/\s/g, (c) => `{${c.charCodeAt(0)}}`) : text.replace(/[ \t\n\r\f]+/g, " ");
        continue;
      }
      if (child.nodeType !== 1) continue;
      const el = child as Element;
      const name = el.localName;
      if (name === "script" || name === "style" || name === "template") continue;
      if (name === "img") {
        out += "<img>";
        continue;
      }
      if (name === "input") {
        out += el.hasAttribute("checked") ? "<input checked>" : "<input>";
        continue;
      }
      const open = name === "a" ? `<a ${el.getAttribute("href") ?? ""}>` : `<${name}>`;
      out += BLOCKS.has(name) || name === "br" ? `\n${open}\n` : open;
      walk(el, pre || name === "pre" || name === "code");
      if (name !== "br") out += BLOCKS.has(name) ? `\n</${name}>\n` : `</${name}>`;
    }
  };
  walk(template.content, false);
  // No white space at a line's edges; empty inline elements show nothing.
  let prev;
  do {
    prev = out;
    out = out.replace(/(^|\n)((?:<[a-z][^>]*>)*) +/g, "$1$2").replace(/ +((?:<\/[a-z]+>)*)(\n|$)/g, "$1$2");
    out = out.replace(/ *\n */g, "\n").replace(/<(strong|em|b|i|code|del|s|a [^>]*)><\/[a-z]+>/g, "").replace(/\n+/g, "\n");
    out = out.replace(/ ((?:<[^>]+>)+) /g, " $1").replace(/ {2,}/g, " ");
  } while (out !== prev);
  return out.trim();
}

// ---- the typing ----

interface Caret {
  node: Text;
  offset: number;
  // Typing goes into a new text node beside the inline element that holds `node` (the other
  // side of the element's edge), not into `node`.
  outside?: "before" | "after";
}

const INLINE_EDGES = new Set(["strong", "em", "b", "i", "a", "code", "del", "s", "span", "sup", "sub", "kbd"]);

function carets(root: Node): Caret[] {
  const out: Caret[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode() as Text | null; n; n = walker.nextNode() as Text | null) {
    // Footnote numbers and their way back are the renderer's, not text of the source.
    if (n.parentElement?.closest("script, style, pre, [data-footnote-ref], [data-footnote-backref], [data-footnotes] > h2")) continue;
    const text = n.nodeValue ?? "";
    if (text.trim() === "") continue;
    for (let i = 0; i <= text.length; i++) out.push({ node: n, offset: i });
    const parent = n.parentElement;
    // At an inline element's edge a browser may type on either side of it.
    if (parent && INLINE_EDGES.has(parent.localName)) {
      if (parent.firstChild === n) out.push({ node: n, offset: 0, outside: "before" });
      if (parent.lastChild === n) out.push({ node: n, offset: text.length, outside: "after" });
    }
  }
  return out;
}

// Evenly spread, so long blocks cost no more than short ones.
function sample<T>(items: T[], count: number): T[] {
  if (items.length <= count) return items;
  return Array.from({ length: count }, (_, i) => items[Math.floor((i * items.length) / count)]!);
}

type Typing = { insert: string } | { remove: 1; with: string };
// What a browser puts in: a typed space is a no-break space where a plain one would not show
// (at the end of the text, next to another space); hyphens, dots and quotes as typed.
const TYPINGS: Typing[] = [
  { insert: "x" },
  { insert: " word" },
  { insert: "\u00a0word" },
  { insert: "\u00a0" },
  { remove: 1, with: "" },
  { remove: 1, with: "y" },
  ...["*", "_", "<", "&", "`", "[", "\\", "-", ".", "..", "'", '"'].map((c) => ({ insert: c })),
];

// A file around the block: definitions before and after it, for some of the bracketed words
// typed in it (and "[seats]", which it does not define).
export interface FileAround {
  before: string;
  after: string;
}
export const DEFINITIONS_AROUND: FileAround = {
  before: "[tickets]: https://example.org/tickets\n\n[^1]: A note.",
  after: '[Docs]: /docs "The docs"\n\n[^note]: Another note.',
};
const BRACKETED: Typing[] = ["[tickets]", "[^1]", "[docs]", "[^note]", "[seats]", "]"].map((insert) => ({ insert }));

// The element's HTML after typing at the caret; null when there is nothing to remove there.
function typed(root: DocumentFragment, caret: Caret, typing: Typing): string | null {
  const text = caret.node.nodeValue ?? "";
  if ("remove" in typing && (caret.outside || caret.offset >= text.length)) return null;
  const holder = document.createElement("div");
  const copy = root.cloneNode(true);
  holder.append(copy);
  const path: number[] = [];
  for (let n: Node = caret.node; n.parentNode; n = n.parentNode) path.unshift([...n.parentNode.childNodes].indexOf(n as ChildNode));
  let node: Node = holder;
  for (const i of path) node = node.childNodes[i]!;
  const target = node as Text;
  if ("remove" in typing) {
    target.nodeValue = text.slice(0, caret.offset) + typing.with + text.slice(caret.offset + 1);
  } else if (caret.outside) {
    const edge = target.parentElement!;
    edge.parentNode!.insertBefore(document.createTextNode(typing.insert), caret.outside === "before" ? edge : edge.nextSibling);
  } else {
    target.nodeValue = text.slice(0, caret.offset) + typing.insert + text.slice(caret.offset);
  }
  return holder.innerHTML;
}

export interface Tally {
  tried: number;
  placed: number;
  refused: number;
  // The first few wrong placements, to read, and how many there were.
  wrong: string[];
  wrongCount: number;
  refusedCases: string[];
}

// What a placement rule makes of one typing: the new chunk, or null when it refuses.
export type Placer = (chunk: string, before: string, after: string) => string | null;

const placement =
  (file?: FileAround): Placer =>
  (chunk, before, after) => {
    const fileText = file ? `${file.before}\n\n${chunk}\n\n${file.after}` : undefined;
    const r = placeCanvasText(chunk, before, after, { markdown: true, fileText });
    return r.whole || r.refused.length > 0 ? null : r.chunk;
  };

// Types at `perBlock` carets of each block; at the n-th caret only every `stride`-th typing,
// starting from the n-th (all of them with a stride of 1). With `file`, each block is in a file
// with those definitions, bracketed words are typed too, and the page of a placed edit is the
// block rendered with the definitions in effect as well (where they do not change the block as
// it was: a page rendered it alone then).
export function typeEverywhere(blocks: string[], perBlock: number, place?: Placer, stride = 1, file?: FileAround): Tally {
  const tally: Tally = { tried: 0, placed: 0, refused: 0, wrong: [], wrongCount: 0, refusedCases: [] };
  const placer = place ?? placement(file);
  const typings = file ? [...TYPINGS, ...BRACKETED] : TYPINGS;
  const withDefinitions = (chunk: string) => (file ? markdownToHtml(`${chunk}\n\n${file.before}\n\n${file.after}`) : "");
  for (const block of blocks) {
    const html = markdownToHtml(block);
    if (html.trim() === "") continue;
    const definitionsCount = file !== undefined && pageForm(withDefinitions(block)) === pageForm(html);
    const template = document.createElement("template");
    template.innerHTML = html;
    const root = template.content;
    const seen = new Set<string>();
    const was = pageForm(html);
    sample(carets(root), perBlock).forEach((caret, n) => {
      typings.forEach((typing, t) => {
        if ((t + n) % stride !== 0) return;
        const after = typed(root, caret, typing);
        if (after === null || seen.has(after)) return;
        seen.add(after);
        const shown = pageForm(after);
        if (shown === was) return;
        tally.tried++;
        const placed = placer(block, html, after);
        if (placed === null) {
          tally.refused++;
          tally.refusedCases.push(`${JSON.stringify(html)} => ${JSON.stringify(after)}`);
          return;
        }
        tally.placed++;
        // The file gets a plain space for a typed one, wherever the browser showed it otherwise.
        const spaces = (text: string) => text.split("\u00a0").length;
        const wrongWithDefinitions = definitionsCount && pageForm(withDefinitions(placed)) !== shown;
        if (pageForm(markdownToHtml(placed)) !== shown || wrongWithDefinitions || spaces(placed) > spaces(block)) {
          tally.wrongCount++;
          if (tally.wrong.length < 20) tally.wrong.push(`${JSON.stringify(block)} -> ${JSON.stringify(placed)}`);
        }
      });
    });
  }
  return tally;
}


// ---- running it in parts ----

// The whole corpus when KELVO_PLACEMENT_FULL=1 (a long run), else a fixed sample of it.
export const FULL = process.env.KELVO_PLACEMENT_FULL === "1";

export const emptyTally = (): Tally => ({ tried: 0, placed: 0, refused: 0, wrong: [], wrongCount: 0, refusedCases: [] });

export function addTally(total: Tally, part: Tally): void {
  total.tried += part.tried;
  total.placed += part.placed;
  total.refused += part.refused;
  total.wrongCount += part.wrongCount;
  total.wrong.push(...part.wrong);
  total.refusedCases.push(...part.refusedCases);
}

// Items in `count` runs of about equal length, in order: one test each, so the test worker
// answers its runner between them.
export function batches<T>(items: T[], count: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < count; i++) {
    const part = items.slice(Math.floor((i * items.length) / count), Math.floor(((i + 1) * items.length) / count));
    if (part.length > 0) out.push(part);
  }
  return out;
}

// The tests of one half of the README blocks: in the unit run every 80th block, at three carets,
// a quarter of the typings at each; with KELVO_PLACEMENT_FULL=1 every block, every typing at
// three carets.
export function readmeTyping(name: string, half: 0 | 1): void {
  describe(`typing at caret positions of the README files of the locked packages, ${name}`, () => {
    const blocks = FULL ? readmeBlocks(half, 2) : readmeBlocks(40 * half, 80);
    const total = emptyTally();
    const started = performance.now();
    it.each(batches(blocks, FULL ? 100 : 4).map((part, i) => [i + 1, part] as const))(
      "batch %i: every placed edit shows exactly what was typed",
      (_n, part) => {
        const tally = FULL ? typeEverywhere(part, 3) : typeEverywhere(part, 3, undefined, 4);
        addTally(total, tally);
        expect(tally.wrong).toEqual([]);
      },
    );
    it("refusals stay rare", () => {
      const seconds = ((performance.now() - started) / 1000).toFixed(1);
      console.log(`README files, ${name}: ${total.tried} edits tried, ${total.placed} placed, ${total.refused} refused (${((100 * total.refused) / total.tried).toFixed(2)} %), ${total.wrongCount} wrong, ${seconds} s`);
      expect(total.tried).toBeGreaterThan(FULL ? 50000 : 250);
      expect(total.refused / total.tried).toBeLessThan(0.01);
    });
  });
}
