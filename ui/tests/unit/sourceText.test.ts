import { shownText } from "../../src/canvas/tableCells";
import { fileOffset, lineEndOf, locateTextEdit, shownOffset, typedText, viewText } from "../../src/editor/sourceText";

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

// README shapes as the canvas holds them (no white space between blocks); the text an edit is
// located in is the element's shown text.
const shown = (html: string) => {
  const div = document.createElement("div");
  div.innerHTML = html;
  return shownText(div);
};
const LIST = "- Park behind the bakery\n- Bikes go in the yard\n  - Locks are free\n- Ask at the counter";
const listHtml = (a = "Park behind the bakery", b = "Bikes go in the yard", c = "Locks are free", d = "Ask at the counter") =>
  `<ul><li>${a}</li><li>${b}\n<ul><li>${c}</li></ul></li><li>${d}</li></ul>`;
const CENTRED = '<p align="center">\nCentred text of the README.\n</p>';
const LOGO_HEADING = '<h1 align="center">\n  <img src="logo.png" alt="logo"><br>\n  Kelvo Parking\n</h1>';
const logoHtml = (text: string) => `<h1 align="center"><img src="logo.png" alt="logo"><br>${text}</h1>`;
const TITLE_AND_TAGLINE = '<h1 align="center">Picomatch</h1>\n<p align="center">\nThe fastest matcher.\n</p>';
const titleHtml = (title: string, tagline: string) => `<h1 align="center">${title}</h1><p align="center">${tagline}</p>`;
const TITLE_TEXT = shown(titleHtml("Picomatch", "\nThe fastest matcher.\n"));
const OPENING = "<p>Open every day<br>\nuntil late.</p>";

describe("locateTextEdit: ordinary typing in README shapes lands in the source", () => {
  it.each([
    ["the end of a top-level list item", LIST, listHtml(), listHtml("Park behind the bakery for free"),
      LIST.replace("bakery", "bakery for free")],
    ["the end of a middle list item", LIST, listHtml(), listHtml(undefined, "Bikes go in the yard, left"),
      LIST.replace("yard", "yard, left")],
    ["the end of a nested list item", LIST, listHtml(), listHtml(undefined, undefined, "Locks are free always"),
      LIST.replace("free", "free always")],
    ["the end of the last list item", LIST, listHtml(), listHtml(undefined, undefined, undefined, "Ask at the counter first"),
      LIST.replace("counter", "counter first")],
    ["the end of a paragraph that ends with a link: after the link", "Find the way on [our map](https://example.org/map)",
      '<p>Find the way on <a href="https://example.org/map">our map</a></p>',
      '<p>Find the way on <a href="https://example.org/map">our map</a> today</p>',
      "Find the way on [our map](https://example.org/map) today"],
    ["the end of a link's text in a paragraph: after the link", "[Docs](http://x.example) here",
      '<p><a href="http://x.example">Docs</a> here</p>', '<p><a href="http://x.example">Docs</a>! here</p>',
      "[Docs](http://x.example)! here"],
    ["the start of a paragraph that begins with a link: before it", "[Docs](http://x.example) here",
      '<p><a href="http://x.example">Docs</a> here</p>', '<p>See <a href="http://x.example">Docs</a> here</p>',
      "See [Docs](http://x.example) here"],
    ["between two links", "[a](u)[b](v)", '<p><a href="u">a</a><a href="v">b</a></p>',
      '<p><a href="u">a</a>, <a href="v">b</a></p>', "[a](u), [b](v)"],
    ["the end of a raw HTML link", '<p><a href="x">Docs</a></p>', '<p><a href="x">Docs</a></p>',
      '<p><a href="x">Docs</a> here</p>', '<p><a href="x">Docs</a> here</p>'],
    ["a heading written as raw HTML", '<h2 align="center">Parking</h2>', '<h2 align="center">Parking</h2>',
      '<h2 align="center">Parking nearby</h2>', '<h2 align="center">Parking nearby</h2>'],
    ["a raw HTML heading with a logo and a line break", LOGO_HEADING, logoHtml("\n  Kelvo Parking\n"),
      logoHtml("Kelvo Parking Guide"), LOGO_HEADING.replace("Parking", "Parking Guide")],
    ["a raw HTML title followed by its tagline: the title", TITLE_AND_TAGLINE, titleHtml("Picomatch", "\nThe fastest matcher.\n"),
      titleHtml("Picomatch JS", "\nThe fastest matcher.\n"), TITLE_AND_TAGLINE.replace("Picomatch", "Picomatch JS")],
    ["a raw HTML title followed by its tagline: the tagline's start", TITLE_AND_TAGLINE,
      titleHtml("Picomatch", "\nThe fastest matcher.\n"), titleHtml("Picomatch", "Very: The fastest matcher."),
      TITLE_AND_TAGLINE.replace("The", "Very: The")],
    ["an HTML paragraph with a line end in its text", "<p>Open every day\nuntil late.</p>",
      "<p>Open every day\nuntil late.</p>", "<p>Open every day\nuntil late. Sundays too</p>",
      "<p>Open every day\nuntil late. Sundays too</p>"],
    ["an HTML paragraph with a <br>: the first line's end", OPENING, OPENING, "<p>Open every day, 8 to 8<br>\nuntil late.</p>",
      OPENING.replace("day", "day, 8 to 8")],
    ["an HTML paragraph with a <br>: the second line's start", OPENING, OPENING, "<p>Open every day<br>From 8 until late.</p>",
      OPENING.replace("until", "From 8 until")],
    ["text typed next to bold inline HTML could go in or out", "Spaces are <b>free</b>", "<p>Spaces are <b>free</b></p>",
      "<p>Spaces are <b>free today</b></p>", "ambiguous"],
    ["text typed next to bold at a paragraph's end could go in or out", "Spaces are **free on Sundays**",
      "<p>Spaces are <strong>free on Sundays</strong></p>", "<p>Spaces are <strong>free on Sundays too</strong></p>", "ambiguous"],
  ])("%s", (_name, source, before, after, want) => {
    expect(edited(source, shown(before), shown(after))).toBe(want);
  });
});

describe("locateTextEdit: white space the page collapses is not part of an edit", () => {
  it.each([
    ["the browser drops the line ends around an HTML paragraph's text", CENTRED, "\nCentred text of the README.\n\n",
      "Centred text of the README. X\n", CENTRED.replace("README.", "README. X")],
    ["it keeps them", CENTRED, "\nCentred text of the README.\n\n", "\nCentred text of the README. X\n\n",
      CENTRED.replace("README.", "README. X")],
    ["a deletion where the browser drops them", CENTRED, "\nCentred text of the README.\n\n", "Centred text of README.\n",
      CENTRED.replace("text of the", "text of")],
    ["typed at the start of a tagline whose leading line end the browser drops", TITLE_AND_TAGLINE, TITLE_TEXT,
      "Picomatch\nVery: The fastest matcher.\n\n", TITLE_AND_TAGLINE.replace("The", "Very: The")],
    ["typed at the end of a list item whose line end the browser drops", "<ul>\n<li>Park\n</li>\n<li>Ask</li>\n</ul>",
      "Park\n\nAsk\n", "Park here\nAsk\n", "<ul>\n<li>Park here\n</li>\n<li>Ask</li>\n</ul>"],
    ["only collapsed white space changed", CENTRED, "\nCentred text of the README.\n\n", "Centred text  of the README.", "unchanged"],
    ["in code every space counts", "```\nlet  x\n```", "let  x\n", "let x\n", "```\nlet x\n```"],
  ])("%s", (_name, source, before, after, want) => {
    expect(edited(source, before, after)).toBe(want);
  });
});

describe("typedText", () => {
  it.each([
    ["a word typed at the end", "Parking\n", "Parking nearby\n", "nearby"],
    ["white space the browser dropped is not typed text", "\nCentred.\n\n", "Centred. X\n", "X"],
    ["a deletion types nothing", "Hello big world\n", "Hello world\n", ""],
  ])("%s", (_name, before, after, want) => {
    expect(typedText(before, after)).toBe(want);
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
