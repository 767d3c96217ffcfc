import { markdownToHtml } from "../../src/editor/markdown";
import { blocksGone, changedBlocks, placeCanvasText, restoredHtml, typedInBlocks } from "../../src/editor/placement";
import { typing } from "./placementCases";

const md = { markdown: true };
// The chunk after the typing that turned its element's HTML from `before` into `after`, or
// what refused it.
function placed(source: string, after: string | ((before: string) => string), before = markdownToHtml(source)): string {
  const now = typeof after === "string" ? after : after(before);
  const r = placeCanvasText(source, before, now, md);
  if (r.unchanged) return "unchanged";
  if (r.whole) return "refused";
  if (r.refused.length > 0) return `refused ${r.refused.join(",")}: ${r.chunk}`;
  return r.chunk;
}

describe("placeCanvasText: only the typed characters reach the source, where the canvas shows them", () => {
  it.each([
    ["a word after an ATX heading", "# The Allotment", typing("Allotment", "Allotment Notes"), "# The Allotment Notes"],
    ["a word after a setext heading", "Title\n=====", typing("Title", "Title Two"), "Title Two\n====="],
    ["smart punctuation, emphasis and escapes stay as written", 'It\'s "quoted" -- and _em_ and \\*literal stars\\* here.',
      typing("here.", "here today."), 'It\'s "quoted" -- and _em_ and \\*literal stars\\* here today.'],
    ["a word inside smart quotes", '"a b"', typing("a b", "a big b"), '"a big b"'],
    ["an HTML block keeps its attributes and entities", '<p align="center">\n  <img src="logo.png">\n  Kelvo &amp; friends\n</p>',
      typing("friends", "good friends"), '<p align="center">\n  <img src="logo.png">\n  Kelvo &amp; good friends\n</p>'],
    ["a line after a <br> keeps the break", "line one<br>\nline two", typing("line two", "line two more"), "line one<br>\nline two more"],
    ["an autolink stays an autolink", "See <https://x.example> now.", typing(" now.", " right now."), "See <https://x.example> right now."],
    ["CR LF line ends stay", "one\r\ntwo", typing("two", "three"), "one\r\nthree"],
    ["non-ASCII text and an emoji", "Crème brûlée 😀 café", typing("café", "café noir"), "Crème brûlée 😀 café noir"],
    ["a list item, its neighbours untouched", "- one\n- two\n- three", typing("two", "two!"), "- one\n- two!\n- three"],
    ["a table cell", "| a | b |\n|---|---|\n| c | d |", typing("<td>c", "<td>cat"), "| a | b |\n|---|---|\n| cat | d |"],
    ["code keeps typed characters as they are", "```js\nlet x = 1;\n```", typing("1;", "2 * 3;"), "```js\nlet x = 2 * 3;\n```"],
    ["a star that would start emphasis is escaped", "a b*", typing("a b", "a *b"), "a \\*b*"],
    ["a star that starts nothing stays as typed", "a b", typing("a b", "a *b"), "a *b"],
    ["a link's text", "[Docs](http://x.example) here", typing("Docs", "Documents"), "[Documents](http://x.example) here"],
    ["a typed non-breaking space is a space", "a b", typing("a b", "a b\u00a0c"), "a b c"],
    ["an image's alt text is not shown text", "![Logo](l.png) Kelvo", typing("Kelvo", "Kelvo app"), "![Logo](l.png) Kelvo app"],
    ["a word after a space typed at a heading's end", "# Café Kelvo ", typing("Kelvo", "Kelvo Bar"), "# Café Kelvo Bar"],
    ["a deletion", "Hello big world", typing("big ", ""), "Hello world"],
    ["no change of text (only white space the page collapses)", "Hello", typing("Hello", "Hello  "), "unchanged"],
    ["a rendering the source does not give", "abc", "<p>xyzw</p>", "refused", "<p>xyz</p>"],
  ])("%s", (_name, source, after, want, before?: string) => {
    expect(placed(source, after, before)).toBe(want);
  });
});

// README shapes as the canvas holds them (no white space between blocks).
const LIST = "- Park behind the bakery\n- Bikes go in the yard\n  - Locks are free\n- Ask at the counter";
const listHtml = (a = "Park behind the bakery", b = "Bikes go in the yard", c = "Locks are free", d = "Ask at the counter") =>
  `<ul><li>${a}</li><li>${b}\n<ul><li>${c}</li></ul></li><li>${d}</li></ul>`;
const CENTRED = '<p align="center">\nCentred text of the README.\n</p>';
const LOGO_HEADING = '<h1 align="center">\n  <img src="logo.png" alt="logo"><br>\n  Kelvo Parking\n</h1>';
const logoHtml = (text: string) => `<h1 align="center"><img src="logo.png" alt="logo"><br>${text}</h1>`;
const TITLE_AND_TAGLINE = '<h1 align="center">Picomatch</h1>\n<p align="center">\nThe fastest matcher.\n</p>';
const titleHtml = (title: string, tagline: string) => `<h1 align="center">${title}</h1><p align="center">${tagline}</p>`;
const OPENING = "<p>Open every day<br>\nuntil late.</p>";

describe("placeCanvasText: ordinary typing in README shapes lands in the source", () => {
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
    ["text typed at the end of bold inline HTML, inside it", "Spaces are <b>free</b>", "<p>Spaces are <b>free</b></p>",
      "<p>Spaces are <b>free today</b></p>", "Spaces are <b>free today</b>"],
    ["text typed at the end of bold inline HTML, outside it", "Spaces are <b>free</b>", "<p>Spaces are <b>free</b></p>",
      "<p>Spaces are <b>free</b> today</p>", "Spaces are <b>free</b> today"],
  ])("%s", (_name, source, before, after, want) => {
    expect(placed(source, after, before)).toBe(want);
  });
});


describe("placeCanvasText: white space the page collapses is not part of an edit", () => {
  it.each([
    ["the browser drops the line ends around an HTML paragraph's text", CENTRED, '<p align="center">Centred text of the README. X</p>',
      CENTRED.replace("README.", "README. X")],
    ["it keeps them", CENTRED, '<p align="center">\nCentred text of the README. X\n</p>', CENTRED.replace("README.", "README. X")],
    ["a deletion where the browser drops them", CENTRED, '<p align="center">Centred text of README.</p>',
      CENTRED.replace("text of the", "text of")],
    ["typed at the start of a tagline whose leading line end the browser drops", TITLE_AND_TAGLINE,
      titleHtml("Picomatch", "Very: The fastest matcher.\n"), TITLE_AND_TAGLINE.replace("The", "Very: The")],
    ["typed at the end of a list item whose line end the browser drops", "<ul>\n<li>Park\n</li>\n<li>Ask</li>\n</ul>",
      "<ul><li>Park here</li><li>Ask</li></ul>", "<ul>\n<li>Park here\n</li>\n<li>Ask</li>\n</ul>"],
    ["only collapsed white space changed", CENTRED, '<p align="center">Centred text  of the README.</p>', "unchanged"],
    ["in code every space counts", "```\nlet  x\n```", "<pre><code>let x\n</code></pre>", "```\nlet x\n```"],
  ])("%s", (_name, source, after, want) => {
    expect(placed(source, after)).toBe(want);
  });
});

const LINKS = "- Fast\n- [Docs](https://example.org/docs)\n- Small";

describe("placeCanvasText: text stays in the block it was typed in", () => {
  it.each([
    ["the end of an item before a link item", LINKS, typing("Fast<", "Fast and light<"), "- Fast and light\n- [Docs](https://example.org/docs)\n- Small"],
    ["the start of an item after a link item", LINKS, typing("Small", "Very Small"), "- Fast\n- [Docs](https://example.org/docs)\n- Very Small"],
    ["a table cell next to a cell starting with a link", "| a | b |\n|---|---|\n| c | [d](u) |",
      typing("<td>c", "<td>cX"), "| a | b |\n|---|---|\n| cX | [d](u) |"],
    ["a raw HTML table's last cell", "<table>\n<tr><td>one</td><td>two</td></tr>\n</table>",
      typing("two", "two more"), "<table>\n<tr><td>one</td><td>two more</td></tr>\n</table>"],
    ["the line after a <br>, before a link", "line<br>\n[link](u) after", typing('\n<a href="u">', '\nSee <a href="u">'),
      "line<br>\nSee [link](u) after"],
    ["the start of a block quote's line after a hard break", "> line one\\\n> line two", typing("line two", "Xline two"),
      "> line one\\\n> Xline two"],
    ["after bold at a paragraph's end, inside the bold", "Spaces are **free on Sundays**",
      typing("Sundays</strong>", "Sundays too</strong>"), "Spaces are **free on Sundays too**"],
    ["after bold at a paragraph's end, outside the bold", "Spaces are **free on Sundays**",
      typing("Sundays</strong>", "Sundays</strong> too"), "Spaces are **free on Sundays** too"],
    ["after a link at a paragraph's end", "Find [our map](https://example.org/map)", typing("</a>", "</a> today"),
      "Find [our map](https://example.org/map) today"],
    ["at the end of a link's text, inside it", "Find [our map](https://example.org/map)", typing("map</a>", "map here</a>"),
      "Find [our map here](https://example.org/map)"],
  ])("%s", (_name, source, after, want) => {
    expect(placed(source, after)).toBe(want);
  });
});

describe("placeCanvasText: where Markdown cannot say it in place, an equivalent form or a refusal", () => {
  it.each([
    ["the only text of an emphasis deleted", "Some **x** text", typing("x", ""), "Some text"],
    ["a character replaced before a closing _", "An _idea_ here", typing("idea", "ide!"), "An _ide!_ here"],
    ["a space typed in an autolink's text", "See <https://x.example> now", typing("example</a>", "example page</a>"),
      "See [https://x.example page](https://x.example) now"],
    ["text typed in a shortcut reference link", "Read [other] now\n\n[other]: https://x.example/o", typing("other</a>", "others</a>"),
      "Read [others][other] now\n\n[other]: https://x.example/o"],
    ["a word glued to _emphasis_", "An _idea_ here", typing("</em> here", "</em>s here"), "An *idea*s here"],
    ["a backtick typed in a code span", "Use `a` here", typing("a</code>", "a`</code>"), "Use `` a` `` here"],
    ["a < that would open a tag in raw HTML", "<p>Doors open at 8</p>", typing("8", "8 a&lt;b"), "<p>Doors open at 8 a&#60;b</p>"],
    ["a text typed straight after a task's box", "- [ ] task", typing("> task", ">x task"), "refused 1: - [ ] task"],
    ["a line break typed in a list item", "- one\n- two", typing("one", "o<br>ne"), "refused 1: - one\n- two"],
  ])("%s", (_name, source, after, want) => {
    expect(placed(source, after)).toBe(want);
  });
});

describe("typing in two blocks of one element", () => {
  const LIST = "- [ ] Park here\n- Bikes go in the yard";
  const before = markdownToHtml(LIST);
  // Text glued to a task's box cannot be said in Markdown; the second item's typing can.
  const after = before.replace("/> Park", "/>x Park").replace("yard", "yard, left");
  const serialised = (html: string) => {
    const div = document.createElement("div");
    div.innerHTML = html;
    return div.innerHTML;
  };

  it("places each block's typing on its own and refuses only the block that cannot take it", () => {
    const r = placeCanvasText(LIST, before, after, md);
    expect(r).toEqual({ chunk: "- [ ] Park here\n- Bikes go in the yard, left", unchanged: false, refused: [1], whole: false });
  });

  it("puts back only the refused block's own text, and names only what was typed there", () => {
    expect(changedBlocks(before, after)).toEqual([1, 2]);
    expect(restoredHtml(before, after, [1])).toBe(serialised(before.replace("yard", "yard, left")));
    expect(typedInBlocks(before, after, [1])).toBe("x");
  });

  it("puts back a line break typed in one item, keeping the other item's typing", () => {
    const list = markdownToHtml("- Park here\n- Bikes go in the yard");
    const typed = list.replace("Park here", "Park<br>here").replace("yard", "yard, left");
    expect(placeCanvasText("- Park here\n- Bikes go in the yard", list, typed, md)).toEqual({
      chunk: "- Park here\n- Bikes go in the yard, left", unchanged: false, refused: [1], whole: false,
    });
    expect(restoredHtml(list, typed, [1])).toBe(list.replace("yard", "yard, left"));
  });

  it("keeps a nested list's typing when its parent item's own text goes back", () => {
    const nested = markdownToHtml("- Park here\n  - Locks are free");
    const typed = nested.replace("Park here", "Park here`").replace("free", "free always");
    expect(restoredHtml(nested, typed, [1])).toBe(nested.replace("free", "free always"));
  });
});

describe("placeCanvasText in a page source written as HTML", () => {
  const html = { markdown: false };
  it.each([
    ["a word in an element's text", "Open <b>late</b> today", "Open <b>late</b> every day", "Open <b>late</b> every day"],
    ["text typed at the end of bold, inside it", "Open <b>late</b>", "Open <b>late tonight</b>", "Open <b>late tonight</b>"],
    ["a < that would open a tag", "Open late", "Open &lt;b late", "Open &#60;b late"],
    ["a line break typed", "Open late", "Open<br>late", "refused"],
  ])("%s", (_name, source, after, want) => {
    const r = placeCanvasText(source, source, after, html);
    expect(r.whole || r.refused.length > 0 ? "refused" : r.chunk).toBe(want);
  });
});

describe("blocksGone", () => {
  it.each([
    ["an element emptied while its page is put into the canvas again", "<p><img src=\"a.png\"></p>", "", true],
    ["all text of a block typed away", "<p>Hello</p>", "<p></p>", false],
    ["all text of an element without blocks typed away", "Hello", "", false],
  ])("%s", (_name, before, after, want) => {
    expect(blocksGone(before, after)).toBe(want);
  });
});
