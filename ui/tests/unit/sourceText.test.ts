import { fileOffset, lineEndOf, shownOffset, typedText, viewText } from "../../src/editor/sourceText";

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
