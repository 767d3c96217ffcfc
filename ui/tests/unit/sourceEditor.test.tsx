import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createRef } from "react";
import type { SourceChunk } from "../../src/views/editor/source/chunkOps";
import { ops } from "./chunkFakes";
import { SourceEditor, type SourceEditorHandle, type SourceEditorProps } from "../../src/views/editor/source/SourceEditor";
import { installBridge } from "./fakes";
import { EditorStore } from "../../src/editor/editorStore";

// "# Title\n\nFirst para\n\nSecond para\n"
const POST = "# Title\n\nFirst para\n\nSecond para\n";
const POST_CHUNKS: SourceChunk[] = [
  { id: "h", start: 0, end: 7 },
  { id: "p1", start: 9, end: 19 },
  { id: "p2", start: 21, end: 32 },
];

function setup(over: Partial<SourceEditorProps> = {}, files: Record<string, string> = { "blog/post.md": POST }) {
  const bridge = installBridge({
    read_local_source_file: (a) => {
      const text = files[a.path as string];
      if (text === undefined) throw "No such file";
      return text;
    },
  });
  const calls: unknown[][] = [];
  const store = new EditorStore();
  const ref = createRef<SourceEditorHandle>();
  const props: SourceEditorProps = {
    elementId: null,
    sourceFile: "blog/post.md",
    getChunksForFile: (path) => (path === "blog/post.md" ? POST_CHUNKS : []),
    store,
    ops,
    onSourceChange: (...a) => calls.push(["source", ...a]),
    onChunkDeleted: (...a) => calls.push(["deleted", ...a]),
    onActiveChunkChange: (...a) => calls.push(["active", ...a]),
    ...over,
  };
  const view = render(<SourceEditor {...props} ref={ref} />);
  const rerender = (more: Partial<SourceEditorProps>) => {
    Object.assign(props, more);
    view.rerender(<SourceEditor {...props} ref={ref} />);
  };
  return { bridge, calls, ref, rerender, store };
}

const area = () => screen.getByRole("textbox", { name: "Markdown source" }) as HTMLTextAreaElement;

function type(text: string, caret: number) {
  fireEvent.change(area(), { target: { value: text, selectionStart: caret, selectionEnd: caret } });
}

describe("SourceEditor", () => {
  it("highlights the active chunk: the selected element's, then the one the caret enters", async () => {
    const { rerender } = setup({ elementId: "p1" });
    await waitFor(() => expect(area()).toHaveValue(POST));
    expect(screen.getByTestId("active-chunk")).toHaveTextContent(/^First para$/);
    rerender({ elementId: "h" });
    expect(screen.getByTestId("active-chunk")).toHaveTextContent(/^# Title$/);
    area().setSelectionRange(25, 25);
    fireEvent.click(area());
    expect(screen.getByTestId("active-chunk")).toHaveTextContent(/^Second para$/);
  });

  it("shows its empty state without a file and the read error of a failed read", async () => {
    const { rerender, bridge } = setup({ sourceFile: "" });
    expect(screen.getByText("Click an element to edit its source")).toBeInTheDocument();
    rerender({ sourceFile: "gone.md" });
    expect(await screen.findByText("Could not open the file: the file is no longer in your site folder.")).toBeInTheDocument();
    expect(bridge.calls).toEqual([{ cmd: "read_local_source_file", args: { path: "gone.md" } }]);
  });

  it("says a file that is not text cannot be edited, instead of showing the read error", async () => {
    const { rerender } = setup({ sourceFile: "" });
    installBridge({
      read_local_source_file: () => {
        throw "Internal error: Failed to read file: stream did not contain valid UTF-8";
      },
    });
    rerender({ sourceFile: "images/logo.png" });
    expect(await screen.findByText("This file is not text, so it cannot be edited here.")).toBeInTheDocument();
    expect(screen.queryByText(/Internal error|UTF-8/)).toBeNull();
  });

  it("shows the file with its badge and chunk count", async () => {
    setup();
    await waitFor(() => expect(area()).toHaveValue(POST));
    expect(screen.getByText("post.md")).toHaveClass("uppercase");
    expect(screen.getByText("3 Chunks")).toBeInTheDocument();
    expect(screen.getByText("Markdown Source")).toBeInTheDocument();
    expect(screen.queryByText("Unsaved Edits")).toBeNull();
    expect(area()).toHaveAttribute("placeholder", "Start typing...");
  });

  it("sends the active chunk's rendering after every change and reports an emptied chunk", async () => {
    const { calls } = setup({ elementId: "p1" });
    await waitFor(() => expect(area()).toHaveValue(POST));
    type(POST.replace("First para", "First parax"), 20);
    expect(calls).toEqual([["source", "p1", "<p>First parax</p>"]]);
    expect(await screen.findByText("Unsaved Edits")).toBeInTheDocument();
    // A change outside the active chunk still sends its rendering.
    type(POST.replace("First para", "First parax").replace("Title", "Titles"), 7);
    expect(calls[1]).toEqual(["source", "p1", "<p>First parax</p>"]);
    calls.length = 0;
    const emptied = "# Titles\n\n\n\nSecond para\n";
    type(emptied, 10);
    type(`${emptied}!`, emptied.length + 1);
    expect(calls).toEqual([["deleted", "p1"], ["deleted", "p1"]]);
    expect(await screen.findByText("2 Chunks")).toBeInTheDocument();
  });

  it("scrolls a selected element's chunk into view without taking the focus or moving the caret", async () => {
    const long = `${"line\n".repeat(10)}Target text\n`;
    const { rerender } = setup({ sourceFile: "long.md", getChunksForFile: () => [{ id: "t", start: 50, end: 61 }] }, { "long.md": long });
    await waitFor(() => expect(area()).toHaveValue(long));
    area().setSelectionRange(3, 3);
    vi.useFakeTimers();
    rerender({ elementId: "t" });
    act(() => vi.advanceTimersByTime(200));
    // The chunk starts on line 11, shown as the fifth visible line.
    expect(area().scrollTop).toBe(120);
    expect(area()).not.toHaveFocus();
    expect([area().selectionStart, area().selectionEnd]).toEqual([3, 3]);
  });

  it("makes a clicked chunk active and tells the view; the caret stays where it was put", async () => {
    const { calls } = setup();
    await waitFor(() => expect(area()).toHaveValue(POST));
    vi.useFakeTimers();
    area().focus();
    area().setSelectionRange(25, 25);
    fireEvent.click(area());
    expect(calls).toEqual([["active", "p2"]]);
    act(() => vi.advanceTimersByTime(200));
    expect([area().selectionStart, area().selectionEnd]).toEqual([25, 25]);
    area().setSelectionRange(8, 8);
    fireEvent.click(area());
    expect(calls).toHaveLength(1);
  });

  it("edits a CR LF file at the right place, keeping its line ends", async () => {
    const crlf = "# Title\r\n\r\nFirst para\r\n";
    const { calls, store } = setup(
      { sourceFile: "win.md", elementId: "p1", getChunksForFile: () => [{ id: "h", start: 0, end: 7 }, { id: "p1", start: 11, end: 21 }] },
      { "win.md": crlf },
    );
    await waitFor(() => expect(area()).toHaveValue("# Title\n\nFirst para\n"));
    type("# Title\n\nFirst para!\n", 20);
    expect(store.file("win.md")!.text).toBe("# Title\r\n\r\nFirst para!\r\n");
    expect(calls).toEqual([["source", "p1", "<p>First para!</p>"]]);
    expect(await screen.findByText("Unsaved Edits")).toBeInTheDocument();
    // A typed line end takes the file's style.
    type("# Title\n\nFirst\npara!\n", 16);
    expect(store.file("win.md")!.text).toBe("# Title\r\n\r\nFirst\r\npara!\r\n");
    expect(store.file("win.md")!.chunks).toEqual([{ id: "h", start: 0, end: 7 }, { id: "p1", start: 11, end: 23 }]);
  });

  it("shows an edit made elsewhere in the store, with the ranges it moved", async () => {
    const { store } = setup();
    await waitFor(() => expect(area()).toHaveValue(POST));
    act(() => void store.edit("blog/post.md", 9, 9, "Very "));
    // The pane shows the store's text once it has drawn again.
    await waitFor(() => expect(area()).toHaveValue(POST.replace("First", "Very First")));
    expect(store.file("blog/post.md")!.chunks).toEqual([
      { id: "h", start: 0, end: 7 },
      { id: "p1", start: 9, end: 24 },
      { id: "p2", start: 26, end: 37 },
    ]);
    expect(await screen.findByText("Unsaved Edits")).toBeInTheDocument();
  });

  it("keeps a modified file's buffer across a switch, and Reset reads from disk again", async () => {
    const { rerender, bridge, ref } = setup({}, { "blog/post.md": POST, "b.md": "B text" });
    await waitFor(() => expect(area()).toHaveValue(POST));
    type(`${POST}more`, POST.length + 4);
    rerender({ sourceFile: "b.md" });
    await waitFor(() => expect(area()).toHaveValue("B text"));
    rerender({ sourceFile: "" });
    expect(screen.getByText("Click an element to edit its source")).toBeInTheDocument();
    rerender({ sourceFile: "blog/post.md" });
    await waitFor(() => expect(area()).toHaveValue(`${POST}more`));
    expect(await screen.findByText("Unsaved Edits")).toBeInTheDocument();
    expect(bridge.names()).toEqual(["read_local_source_file", "read_local_source_file"]);
    act(() => ref.current!.resetFileBuffers());
    await waitFor(() => expect(area()).toHaveValue(POST));
    expect(screen.queryByText("Unsaved Edits")).toBeNull();
    expect(bridge.names()).toHaveLength(3);
    rerender({ sourceFile: "b.md" });
    await waitFor(() => expect(bridge.names()).toHaveLength(4));
  });
});
