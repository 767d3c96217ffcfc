import { markdownToHtml } from "../../src/editor/markdown";
import { placed, typing } from "./placementCases";

// A file whose chunk is the first block, with the definitions the rest of the file makes.
const FILE_END = "\n\n[tickets]: https://example.org/tickets\n\n[Docs Page]: /docs \"The docs\"\n\n[^1]: A note.\n\n[^long note]: Another.";
const inFile = (block: string) => block + FILE_END;

describe("placeCanvasText: typing is judged with the definitions of the whole file", () => {
  it.each([
    ["a shortcut reference the file defines", "Ask for it.", typing("for it", "for [tickets] it"), "Ask for \\[tickets\\] it."],
    ["a reference of another case and spacing", "Read it.", typing("Read", "Read [docs  page]"), "Read \\[docs page\\] it."],
    ["a full reference", "Read it.", typing("Read", "Read [x][tickets]"), "Read \\[x\\]\\[tickets\\] it."],
    ["a footnote call the file defines", "See it.", typing("See", "See [^1]"), "See \\[^1\\] it."],
    // The service reads "[^long note]: ..." as a link's definition.
    ["a footnote call with blanks in its label", "See it.", typing("See", "See [^long note]"), "See \\[^long note\\] it."],
    ["the closing bracket of a reference", "Ask for [tickets here.", typing("tickets here", "tickets] here"), "Ask for [tickets\\] here."],
    ["a word the file does not define stays as typed", "Ask for it.", typing("for it", "for [seats] it"), "Ask for [seats] it."],
    ["a footnote call the file does not define stays as typed", "See it.", typing("See", "See [^2]"), "See [^2] it."],
    ["typing beside a link made elsewhere", "Ask [here][tickets] now.", typing("now", "now!"), "Ask [here][tickets] now!."],
  ])("%s", (_name, block, edit, want) => {
    expect(placed(block, edit, true, inFile(block))).toBe(want);
  });

  it("the escape written keeps the typed text as text once the whole file is rendered", () => {
    const block = "Ask for it.";
    const chunk = placed(block, typing("for it", "for [tickets] it"), true, inFile(block));
    expect(markdownToHtml(inFile(chunk)).split("\n")[0]).toBe("<p>Ask for [tickets] it.</p>");
  });

  it("a page that renders each block alone shows a reference defined elsewhere as text: typing beside it is placed", () => {
    const block = "Ask for [tickets] now.";
    expect(placed(block, typing("now", "now!"), true, inFile(block))).toBe("Ask for [tickets] now!.");
  });
});

describe("placeCanvasText: shapes the service shows otherwise than typed", () => {
  it.each([
    ["a caret after the [ of brackets across lines", "See [note\nhere] for more.", typing("[note", "[^note"), "See \\[^note\nhere] for more."],
    ["a caret after the [ of brackets on one line", "See [note] for more.", typing("[note", "[^note"), "See [^note] for more."],
    ["a quote after ~~ that closes nothing", "w ~~ z", typing("~~", '~~"'), 'w ~~\\" z'],
    ["a letter after the first of three no-break spaces", "a&nbsp;&nbsp;&nbsp;b", typing("a\u00a0", "a\u00a0x"), "a&nbsp;x&nbsp;&nbsp;b"],
    ["one of three no-break spaces deleted", "a&nbsp;&nbsp;&nbsp;b", typing("a\u00a0\u00a0\u00a0", "a\u00a0\u00a0"), "a&nbsp;&nbsp;b"],
    ["a letter after a run of no-break spaces", "a&nbsp;&nbsp;b", typing("\u00a0b", "\u00a0xb"), "a&nbsp;&nbsp;xb"],
    ["a typed space next to a no-break space of the source: both show", "a&nbsp;b", typing("a\u00a0b", "a\u00a0\u00a0b"), "a &nbsp;b"],
    ["a typed space between words: the page cannot show two", "a b", typing("a b", "a\u00a0 b"), "unchanged"],
  ])("%s", (_name, block, edit, want) => {
    expect(placed(block, edit)).toBe(want);
  });
});
