import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createRef } from "react";
import type { SourceChunk } from "../../src/views/editor/source/chunkOps";
import { ops } from "./chunkFakes";
import { SourceEditor, type SourceEditorHandle, type SourceEditorProps } from "../../src/views/editor/source/SourceEditor";
import { installBridge } from "./fakes";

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
  const ref = createRef<SourceEditorHandle>();
  const props: SourceEditorProps = {
    elementId: null,
    sourceFile: "blog/post.md",
    getChunksForFile: (path) => (path === "blog/post.md" ? POST_CHUNKS : []),
    htmlContent: null,
    visualEdit: null,
    ops,
    onSourceChange: (...a) => calls.push(["source", ...a]),
    onChunkDeleted: (...a) => calls.push(["deleted", ...a]),
    onActiveChunkChange: (...a) => calls.push(["active", ...a]),
    onVisualEditProcessed: () => calls.push(["processed"]),
    ...over,
  };
  const view = render(<SourceEditor {...props} ref={ref} />);
  const rerender = (more: Partial<SourceEditorProps>) => {
    Object.assign(props, more);
    view.rerender(<SourceEditor {...props} ref={ref} />);
  };
  return { bridge, calls, ref, rerender };
}

const area = () => screen.getByRole("textbox", { name: "Markdown source" }) as HTMLTextAreaElement;

function type(text: string, caret: number) {
  fireEvent.change(area(), { target: { value: text, selectionStart: caret, selectionEnd: caret } });
}

describe("SourceEditor", () => {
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
    expect(screen.getByText("Unsaved Edits")).toBeInTheDocument();
    // A change outside the active chunk still sends its rendering.
    type(POST.replace("First para", "First parax").replace("Title", "Titles"), 7);
    expect(calls[1]).toEqual(["source", "p1", "<p>First parax</p>"]);
    calls.length = 0;
    const emptied = "# Titles\n\n\n\nSecond para\n";
    type(emptied, 10);
    type(`${emptied}!`, emptied.length + 1);
    expect(calls).toEqual([["deleted", "p1"], ["deleted", "p1"]]);
    expect(screen.getByText("2 Chunks")).toBeInTheDocument();
  });

  it("puts the caret at the end of the selected element's chunk 50 ms later", async () => {
    const long = `${"line\n".repeat(10)}Target text\n`;
    const { rerender } = setup({ sourceFile: "long.md", getChunksForFile: () => [{ id: "t", start: 50, end: 61 }] }, { "long.md": long });
    await waitFor(() => expect(area()).toHaveValue(long));
    vi.useFakeTimers();
    rerender({ elementId: "t" });
    act(() => vi.advanceTimersByTime(49));
    expect(area()).not.toHaveFocus();
    act(() => vi.advanceTimersByTime(1));
    expect(area()).toHaveFocus();
    expect([area().selectionStart, area().selectionEnd]).toEqual([61, 61]);
    // The chunk starts on line 11, shown as the fifth visible line.
    expect(area().scrollTop).toBe(120);
  });

  it("puts the caret at the chunk's end as it is when the 50 ms are over, after text typed meanwhile", async () => {
    const { rerender } = setup();
    await waitFor(() => expect(area()).toHaveValue(POST));
    vi.useFakeTimers();
    rerender({ elementId: "p1" });
    // The last letter of "First para" deleted at once: the chunk now ends one earlier.
    type(POST.replace("First para", "First par"), 18);
    act(() => vi.advanceTimersByTime(50));
    expect(area()).toHaveFocus();
    expect([area().selectionStart, area().selectionEnd]).toEqual([18, 18]);
  });

  it("makes a clicked chunk active and tells the view", async () => {
    const { calls } = setup();
    await waitFor(() => expect(area()).toHaveValue(POST));
    area().setSelectionRange(25, 25);
    fireEvent.click(area());
    expect(calls).toEqual([["active", "p2"]]);
    area().setSelectionRange(8, 8);
    fireEvent.click(area());
    expect(calls).toHaveLength(1);
  });

  it("writes a visual edit into the chunk's place and reports it processed", async () => {
    const { calls, rerender } = setup({ elementId: "p1" });
    await waitFor(() => expect(area()).toHaveValue(POST));
    rerender({ visualEdit: { elementId: "p1", html: "<p>First para</p>" } });
    expect(calls).toEqual([["processed"]]);
    expect(area()).toHaveValue(POST);
    rerender({ visualEdit: { elementId: "p1", html: "<p>New words here</p>" } });
    expect(area()).toHaveValue("# Title\n\nNew words here\n\nSecond para\n");
    rerender({ visualEdit: { elementId: "p2", html: "<p>Last</p>" } });
    expect(area()).toHaveValue("# Title\n\nNew words here\n\nLast\n");
    rerender({ visualEdit: { elementId: "nowhere", html: "<p>x</p>" } });
    expect(calls).toEqual([["processed"], ["processed"], ["processed"], ["processed"]]);
    expect(screen.getByText("Unsaved Edits")).toBeInTheDocument();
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
    expect(area()).toHaveValue(`${POST}more`);
    expect(screen.getByText("Unsaved Edits")).toBeInTheDocument();
    expect(bridge.names()).toEqual(["read_local_source_file", "read_local_source_file"]);
    act(() => ref.current!.resetFileBuffers());
    await waitFor(() => expect(area()).toHaveValue(POST));
    expect(screen.queryByText("Unsaved Edits")).toBeNull();
    expect(bridge.names()).toHaveLength(3);
    rerender({ sourceFile: "b.md" });
    await waitFor(() => expect(bridge.names()).toHaveLength(4));
  });
});
