import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { headingAttributes, markdownToHtml, stripMetadataBlock } from "../../src/editor/markdown";

// The shared table of Markdown and the service's HTML (testing/markdown-fixtures), which the
// client's renderer and the stand-in's builder run too.
const CASES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../testing/markdown-fixtures/cases");
const table = fs
  .readdirSync(CASES)
  .filter((f) => f.endsWith(".md"))
  .sort()
  .map((f) => {
    const name = f.slice(0, -3);
    const html = path.join(CASES, `${name}.html`);
    return {
      name,
      markdown: fs.readFileSync(path.join(CASES, f), "utf8"),
      html: fs.existsSync(html) ? fs.readFileSync(html, "utf8") : `<missing ${name}.html>`,
    };
  });

// Cases the interface renders differently on purpose, and why.
const KNOWN_DIFFERENCES: Record<string, string> = {
  // The interface writes GitHub's footnote markup ("user-content-" ids, a "Footnotes" label).
  // The service renders each top-level block alone, so a call and its note meet in one chunk
  // only when they sit in one block; otherwise both renderers leave the call as text.
  footnotes: "footnote markup",
};

// Line ends between two tags do not change the page; the service writes one after every block.
const layout = (html: string) => html.replace(/>\n+</g, "><").trim();

describe("the shared Markdown table", () => {
  it("is read", () => {
    expect(table.length).toBeGreaterThanOrEqual(30);
  });

  it.each(table.filter((c) => !(c.name in KNOWN_DIFFERENCES)).map((c) => [c.name, c] as const))(
    "%s renders as the service renders it",
    (_name, c) => {
      expect(layout(markdownToHtml(c.markdown))).toBe(layout(c.html));
    },
  );

  it.each(Object.keys(KNOWN_DIFFERENCES))("%s is still a case of the table and still differs", (name) => {
    const c = table.find((t) => t.name === name);
    expect(c).toBeDefined();
    if (c) expect(layout(markdownToHtml(c.markdown))).not.toBe(layout(c.html));
  });
});

describe("markdownToHtml", () => {
  it.each([
    ["empty", "", ""],
    ["blank", " \n\t\n", ""],
    ["CR LF line ends", "# A {#a}\r\n\r\n| x |\r\n|---|\r\n| 1 |\r\n", '<h1 id="a">A</h1>\r\n<table>'],
    [
      "quotes stay straight in raw HTML, code and addresses",
      '<b title="a">"x"</b> `"y"` [z](/"w")',
      '<p><b title="a">“x”</b> <code>&quot;y&quot;</code> <a href="/%22w%22">z</a></p>',
    ],
    ["an escaped quote stays straight", '\\"a\\"', "<p>&quot;a&quot;</p>"],
    ["heading attributes after emphasis", "## *A* b {#x}", '<h2 id="x"><em>A</em> b</h2>'],
  ])("%s", (_name, markdown, start) => {
    expect(markdownToHtml(markdown).startsWith(start)).toBe(true);
  });
});

describe("headingAttributes", () => {
  it.each([
    [
      "id, classes joined, the rest in order",
      "T {.x #i .y k=v}",
      { text: "T", attributes: ' id="i" class="x y" k="v"' },
    ],
    ["id and class as keys", "T {id=a class=b}", { text: "T", attributes: ' id="a" class="b"' }],
    ["the last id wins", "T {#a #b}", { text: "T", attributes: ' id="b"' }],
    ["blanks before the braces leave the text", "T \t{#a}  ", { text: "T", attributes: ' id="a"' }],
    ["a bad key", "T {1x=2}", null],
    ["a bare word", "T {word}", null],
    ["empty braces", "T {}", null],
    ["no closing brace at the end", "T {#a} x", null],
  ])("%s", (_name, literal, want) => {
    expect(headingAttributes(literal)).toEqual(want);
  });
});

describe("stripMetadataBlock", () => {
  it.each([
    ["yaml", "---\na: 1\n---\nText", "Text"],
    ["closed by dots", "---\na: 1\n...\nText", "Text"],
    ["toml", "+++\na = 1\n+++\nText", "Text"],
    ["a rule, not metadata", "---\n\nText", "---\n\nText"],
    ["unclosed", "---\na: 1\nText", "---\na: 1\nText"],
    ["toml not closed by dashes", "+++\na = 1\n---\n", "+++\na = 1\n---\n"],
  ])("%s", (_name, text, want) => {
    expect(stripMetadataBlock(text)).toBe(want);
  });
});
