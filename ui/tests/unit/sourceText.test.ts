import { fileOffset, lineEndOf, locateTextEdit, shownOffset, viewText } from "../../src/editor/sourceText";

// Applies the located edit to the source, or names why there is none.
function edited(source: string, before: string, after: string): string {
  const r = locateTextEdit(source, before, after);
  return r.kind === "edit" ? source.slice(0, r.start) + r.text + source.slice(r.end) : r.kind;
}

const TABLE_TEXT = "\n\n\na\nb\n\n\n\n\nc\nd\n\n\n\n";

describe("locateTextEdit: only the changed characters reach the source", () => {
  it.each([
    ["word after an ATX heading", "# The Allotment", "The Allotment\n", "The Allotment Notes\n", "# The Allotment Notes"],
    ["word after a setext heading", "Title\n=====", "Title\n", "Title Two\n", "Title Two\n====="],
    [
      "smart punctuation, emphasis and escapes stay as written",
      'It\'s "quoted" -- and _em_ and \\*literal stars\\* here.',
      "It\u2019s \u201cquoted\u201d \u2013 and em and *literal stars* here.\n",
      "It\u2019s \u201cquoted\u201d \u2013 and em and *literal stars* here today.\n",
      'It\'s "quoted" -- and _em_ and \\*literal stars\\* here today.',
    ],
    ["a word inside smart quotes", '"a b"', "\u201ca b\u201d", "\u201ca big b\u201d", '"a big b"'],
    [
      "an HTML block keeps its attributes and entities",
      '<p align="center">\n  <img src="logo.png">\n  Kelvo &amp; friends\n</p>',
      "\n  \n  Kelvo & friends\n\n",
      "\n  \n  Kelvo & good friends\n\n",
      '<p align="center">\n  <img src="logo.png">\n  Kelvo &amp; good friends\n</p>',
    ],
    ["a line after a <br> keeps the break", "line one<br>\nline two", "line one\nline two\n", "line one\nline two more\n", "line one<br>\nline two more"],
    ["an autolink stays an autolink", "See <https://x.example> now.", "See https://x.example now.\n", "See https://x.example right now.\n", "See <https://x.example> right now."],
    ["CR LF line ends stay", "one\r\ntwo", "one\ntwo\n", "one\nthree\n", "one\r\nthree"],
    ["non-ASCII text and an emoji", "Crème brûlée 😀 café", "Crème brûlée 😀 café\n", "Crème brûlée 😀 café noir\n", "Crème brûlée 😀 café noir"],
    ["a list item, its neighbours untouched", "- one\n- two\n- three", "\none\ntwo\nthree\n\n", "\none\ntwo!\nthree\n\n", "- one\n- two!\n- three"],
    ["a table cell", "| a | b |\n|---|---|\n| c | d |", TABLE_TEXT, TABLE_TEXT.replace("c", "cat"), "| a | b |\n|---|---|\n| cat | d |"],
    ["code keeps typed characters as they are", "```js\nlet x = 1;\n```", "let x = 1;\n", "let x = 2 * 3;\n", "```js\nlet x = 2 * 3;\n```"],
    ["typed stars are escaped outside code", "a b", "a b\n", "a *b\n", "a \\*b"],
    ["a link's text", "[Docs](http://x.example) here", "Docs here\n", "Documents here\n", "[Documents](http://x.example) here"],
    ["a typed non-breaking space is a space", "a b", "a b\n", "a b\u00a0c\n", "a b c"],
    ["an image's alt text is not shown text", "![Logo](l.png) Kelvo", " Kelvo\n", " Kelvo app\n", "![Logo](l.png) Kelvo app"],
    ["a word after a space typed at a heading's end", "# Café Kelvo ", "Café Kelvo\u00a0\n", "Café Kelvo Bar\n", "# Café Kelvo Bar"],
    ["a word after a space typed at a paragraph's end", "Hello ", "Hello \n", "Hello you\n", "Hello you"],
    ["a deletion", "Hello big world", "Hello big world\n", "Hello world\n", "Hello world"],
    ["no change of text (a style change)", "Hello", "Hello\n", "Hello\n", "unchanged"],
    ["text typed next to bold could go in or out", "Hello **world**", "Hello world\n", "Hello world again\n", "ambiguous"],
    ["a deletion across markup", "a **b** c", "a b c\n", "a c\n", "ambiguous"],
    ["a deletion over two list items", "- one\n- two", "\none\ntwo\n\n", "\nontwo\n\n", "ambiguous"],
    ["a rendering the source does not give", "abc", "xyz\n", "xyzw\n", "unmatched"],
  ])("%s", (_name, source, before, after, want) => {
    expect(edited(source, before, after)).toBe(want);
  });
});

describe("line ends of the text control", () => {
  const FILE = "a\r\nbc\r\n\r\nd";
  it.each([
    [0, 0],
    [1, 1],
    [2, 3],
    [4, 5],
    [5, 7],
    [6, 9],
  ])("shown offset %i is file offset %i", (shown, file) => {
    expect(fileOffset(FILE, shown)).toBe(file);
    expect(shownOffset(FILE, file)).toBe(shown);
  });
  it("shows LF and keeps the file's style for typed line ends", () => {
    expect(viewText(FILE)).toBe("a\nbc\n\nd");
    expect(lineEndOf(FILE)).toBe("\r\n");
    expect(lineEndOf("a\nb")).toBe("\n");
  });
});
