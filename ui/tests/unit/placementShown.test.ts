import { placed, typing } from "./placementCases";

describe("placeCanvasText: the page shows exactly the characters typed, not the smart punctuation they would make", () => {
  it.each([
    ["a hyphen typed before an em dash", "café --- ok", typing("café ", "café -"), "café \\---- ok"],
    ["a hyphen typed after the en dash of a--b", "a--b", typing("\u2013", "\u2013-"), "a--\\-b"],
    ["a letter deleted between two hyphens", "as-a-service", typing("as-a-", "as--"), "as\\--service"],
    ["a hyphen typed after a hyphen", "one - two", typing("one -", "one --"), "one -\\- two"],
    ["two dots typed after a dot", "Wait.", typing("Wait.", "Wait..."), "Wait.\\.\\."],
    ["straight quotes typed next to curly ones", "It's here", typing("here", "'here'"), "It's \\'here\\'"],
    ["a straight double quote", 'say "hi" now', typing("now", '"now'), 'say "hi" \\"now'],
    ["a typed en dash stays one", "a -- b", typing("\u2013", "\u2013\u2013"), "a --\u2013 b"],
  ])("%s", (_name, source, edit, want) => {
    expect(placed(source, edit)).toBe(want);
  });

  it("an .html page source has no smart punctuation: an em dash replaced by three hyphens is a change", () => {
    expect(placed("<p>a — b</p>", typing("—", "---"), false)).toBe("<p>a --- b</p>");
  });
});

describe("placeCanvasText: a typed space is a space in the file", () => {
  it.each([
    ["a browser's no-break space in inline code", "Run `npm i` first", typing("npm i", "npm i\u00a0-g"), "Run `npm i -g` first"],
    ["a second space in inline code", "Run `npm i` first", typing("npm i", "npm\u00a0 i"), "Run `npm  i` first"],
    ["a no-break space in a code block", "```\nnpm i\n```", typing("npm i", "npm i\u00a0-g"), "```\nnpm i -g\n```"],
    ["a no-break space before a word", "a b", typing("a b", "a b\u00a0c"), "a b c"],
    ["a no-break space of the source stays", "a\u00a0b", typing("a\u00a0b", "a\u00a0bc"), "a\u00a0bc"],
    // The page cannot show these; the canvas showed them only to keep the caret's space.
    ["a space at the end of a paragraph", "a b", typing("a b", "a b\u00a0"), "unchanged"],
    ["a second space between words", "a b", typing("a b", "a\u00a0 b"), "unchanged"],
  ])("%s", (_name, source, edit, want) => {
    expect(placed(source, edit)).toBe(want);
  });
});

describe("placeCanvasText: a footnote call without a definition shows as written", () => {
  it.each([
    ["a backslash typed before its ]: the call escaped, the backslash too", "module[^python]", typing("python]", "python\\]"), "module\\[^python\\\\]"],
    ["a letter typed in it", "module[^python]", typing("python]", "pythons]"), "module[^pythons]"],
    ["a star typed in it stays a star", "a [^b] c", typing("[^b]", "[^b*]"), "a [^b*] c"],
    ["a backslash typed after it", "module[^python] x", typing(" x", " x\\"), "module[^python] x\\"],
  ])("%s", (_name, source, edit, want) => {
    expect(placed(source, edit)).toBe(want);
  });
});
