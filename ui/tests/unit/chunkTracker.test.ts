import {
  applyEditToChunks,
  chunkText,
  computeSourceEdit,
  findChunkAt,
  growEdgeChunks,
  trackReplacedChunk,
  trackTypedChange,
  type SourceChunk,
} from "../../src/editor/chunkTracker";

const c = (id: string, start: number, end: number): SourceChunk => ({ id, start, end });
const insertAt = (text: string, at: number, s: string) => text.slice(0, at) + s + text.slice(at);

describe("computeSourceEdit", () => {
  it.each([
    ["insert inside a run", "hello", "helllo", { position: 4, deleteCount: 0, insertCount: 1 }],
    ["equal texts", "same", "same", { position: 4, deleteCount: 0, insertCount: 0 }],
    ["replacement", "abcXYdef", "abcZdef", { position: 3, deleteCount: 2, insertCount: 1 }],
    ["everything deleted", "abc", "", { position: 0, deleteCount: 3, insertCount: 0 }],
    ["prefix and suffix never overlap", "aa", "aaa", { position: 2, deleteCount: 0, insertCount: 1 }],
    ["emoji counts two units", "a😀b", "ab", { position: 1, deleteCount: 2, insertCount: 0 }],
  ])("%s", (_name, before, after, edit) => {
    expect(computeSourceEdit(before, after)).toEqual(edit);
  });
});

describe("applyEditToChunks", () => {
  // One chunk 10..20 under each case of the table.
  it.each([
    ["before: ends where the edit begins", { position: 20, deleteCount: 2, insertCount: 5 }, [10, 20]],
    ["after: starts past the edit", { position: 2, deleteCount: 3, insertCount: 1 }, [8, 18]],
    ["inside", { position: 12, deleteCount: 3, insertCount: 1 }, [10, 18]],
    ["inside: edit at its start", { position: 10, deleteCount: 0, insertCount: 4 }, [10, 24]],
    ["inside: starts exactly at the edit's end", { position: 5, deleteCount: 5, insertCount: 2 }, [7, 17]],
    ["over the start", { position: 8, deleteCount: 4, insertCount: 1 }, [9, 17]],
    ["over the end", { position: 15, deleteCount: 10, insertCount: 3 }, [10, 18]],
    ["swallowed", { position: 5, deleteCount: 20, insertCount: 2 }, [7, 7]],
  ])("%s", (_name, edit, [start, end]) => {
    const before = [c("A", 10, 20)];
    expect(applyEditToChunks(before, edit)).toEqual([c("A", start!, end!)]);
    expect(before).toEqual([c("A", 10, 20)]);
  });

  it("logs and shifts a chunk whose offset is not a number", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const chunk = c("A", NaN, 5);
    const edit = { position: 0, deleteCount: 0, insertCount: 3 };
    const [out] = applyEditToChunks([chunk], edit);
    expect(warn).toHaveBeenCalledWith("[ChunkTracker] Unhandled case:", { chunk, edit });
    expect(out!.end).toBe(8);
    warn.mockRestore();
  });
});

describe("typed changes", () => {
  const text = "abc\n\ndef\n";
  const chunks = [c("A", 0, 3), c("B", 5, 8)];
  it.each([
    ["X after abc, A active", "A", insertAt(text, 3, "X"), [c("A", 0, 4), c("B", 6, 9)]],
    ["Y after def, B active", "B", insertAt(text, 8, "Y"), [c("A", 0, 3), c("B", 5, 9)]],
    ["four characters after the last line feed", null, text + "wxyz", [c("A", 0, 3), c("B", 5, 13)]],
    ["everything from 4 deleted", null, "abc\n", [c("A", 0, 3), c("B", 4, 4)]],
    ["Z before the first chunk", null, "Z" + text, [c("A", 0, 4), c("B", 6, 9)]],
  ])("%s", (_name, active, after, expected) => {
    expect(trackTypedChange(chunks, active, text, after)).toEqual(expected);
  });

  it.each([
    ["A active takes the text", "A", [c("A", 0, 4), c("B", 4, 7)]],
    ["no active chunk: the chunk starting there takes it", null, [c("A", 0, 3), c("B", 3, 7)]],
  ])("adjacent chunks, X at 3: %s", (_name, active, expected) => {
    expect(trackTypedChange([c("A", 0, 3), c("B", 3, 6)], active, "abcdef", "abcXdef")).toEqual(expected);
  });

  it("Z at 0 grows the only chunk 1..4 to 0..5", () => {
    expect(trackTypedChange([c("A", 1, 4)], null, " abc", "Z abc")).toEqual([c("A", 0, 5)]);
  });

  it("a deletion grows no edge chunk", () => {
    const edit = { position: 0, deleteCount: 1, insertCount: 0 };
    expect(growEdgeChunks([c("A", 2, 4)], edit)).toEqual([c("A", 2, 4)]);
  });

  it("a replaced chunk ends after its new text and moves the chunks after it", () => {
    const list = [c("A", 0, 3), c("B", 5, 8), c("C", 8, 10)];
    expect(trackReplacedChunk(list, list[1]!, "longer")).toEqual([c("A", 0, 3), c("B", 5, 11), c("C", 11, 13)]);
  });
});

describe("findChunkAt and chunkText", () => {
  const list = [c("A", 0, 3), c("B", 3, 6), c("E", 8, 8)];
  it.each([
    [0, "A"],
    [3, "A"],
    [4, "B"],
    [8, "E"],
    [7, null],
  ])("caret %d gives %s", (caret, id) => {
    expect(findChunkAt(list, caret)?.id ?? null).toBe(id);
  });

  it.each([
    ["a range", c("A", 1, 3), "bc"],
    ["an empty chunk", c("E", 3, 2), ""],
    ["a range past the end", c("A", 4, 99), "ef"],
  ])("%s", (_name, chunk, expected) => {
    expect(chunkText("abcdef", chunk)).toBe(expected);
  });
});
