import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { EditorStore } from "../../src/editor/editorStore";
import { TypingWatch } from "../../src/canvas/typingWatch";
import {
  QUIT_REQUESTED_EVENT,
  QUIT_TITLE,
  SAVE_DISK_CHANGED,
  SAVE_WAITS_FOR_REBUILD,
  useQuitQuestion,
  type TypingCanvas,
} from "../../src/views/editor/QuitQuestion";
import { SourceEditor } from "../../src/views/editor/source/SourceEditor";
import { ops } from "./chunkFakes";
import { installBridge, type FakeBridge } from "./fakes";

function Host(props: { store: EditorStore; save: () => Promise<string | null>; canvas: TypingCanvas | null }) {
  return <div>{useQuitQuestion(props.store, props.save, props.canvas)}</div>;
}

const requestQuit = () =>
  act(() => {
    window.dispatchEvent(new CustomEvent("kelvo-event", { detail: { event: QUIT_REQUESTED_EVENT, payload: null } }));
  });

const question = () => screen.getByRole("alertdialog", { name: QUIT_TITLE });

// What the page told the native side, in order: the unsaved flags and the quits.
const told = (bridge: FakeBridge) =>
  bridge.calls
    .filter((c) => c.cmd === "app.set_unsaved_edits" || c.cmd === "app.quit")
    .map((c) => (c.cmd === "app.quit" ? "quit" : c.args.unsaved ? "unsaved" : "saved"));

// A canvas whose typing in place the test drives, told as the real one tells it. Ending the
// typing puts what was typed into the page (`store.setUnsaved(pageChanged)`) before the editing
// ends, as the canvas's own end of editing does.
function typingCanvas(store: EditorStore, pageChanged = true) {
  const watch = new TypingWatch();
  let editing = false;
  const ends: { questionShown: boolean }[] = [];
  const canvas: TypingCanvas = {
    typing: () => watch.typing,
    onTypingChange: (handler) => watch.subscribe(handler),
    endTyping: async () => {
      ends.push({ questionShown: screen.queryByRole("alertdialog") !== null });
      await Promise.resolve();
      if (!editing) return;
      editing = false;
      store.setUnsaved(pageChanged);
      watch.editingChanged(false);
    },
  };
  const typeCharacter = () =>
    act(() => {
      editing = true;
      watch.input(true);
    });
  return { canvas, ends, typeCharacter };
}

function setup(
  save: () => Promise<string | null> = () => Promise.resolve(null),
  makeCanvas: (store: EditorStore) => TypingCanvas | null = () => null,
) {
  const bridge = installBridge({ "app.set_unsaved_edits": () => null, "app.quit": () => null });
  const store = new EditorStore();
  const canvas = makeCanvas(store);
  const view = render(<Host store={store} save={save} canvas={canvas} />);
  return { bridge, store, view };
}

describe("the typing watch of the canvas", () => {
  type Step = ["input" | "editing", boolean];
  it.each<[string, Step[], boolean[]]>([
    ["the first character typed counts, the next ones tell nothing new", [["input", true], ["input", true]], [true]],
    ["the end of the editing takes it back: the page holds the text now", [["input", true], ["editing", false]], [true, false]],
    ["input with no element being edited is no typing", [["input", false], ["editing", false]], []],
    ["an editing ended without typing tells nothing", [["editing", true], ["editing", false]], []],
    ["an editing begun elsewhere keeps the typing until it ends", [["input", true], ["editing", true], ["editing", false]], [true, false]],
  ])("%s", (_name, steps, expected) => {
    const watch = new TypingWatch();
    const reported: boolean[] = [];
    watch.subscribe((typing) => reported.push(typing));
    for (const [step, editing] of steps) {
      if (step === "input") watch.input(editing);
      else watch.editingChanged(editing);
    }
    expect(reported).toEqual(expected);
    expect(watch.typing).toBe(expected.at(-1) ?? false);
  });
});

describe("the unsaved flag the native side goes by", () => {
  it("follows the editor's unsaved state and is cleared when the editor goes", async () => {
    const { bridge, store, view } = setup();
    await waitFor(() => expect(told(bridge)).toEqual(["saved"]));
    act(() => store.setUnsaved(true));
    act(() => store.setZoom(150)); // no change of the flag: nothing told
    act(() => store.setUnsaved(false));
    act(() => store.setUnsaved(true));
    view.unmount();
    await waitFor(() => expect(told(bridge)).toEqual(["saved", "unsaved", "saved", "unsaved", "saved"]));
  });

  it("is raised by the first character typed in the canvas, before its editing ends", async () => {
    let typing!: ReturnType<typeof typingCanvas>;
    const { bridge, store, view } = setup(undefined, (s) => (typing = typingCanvas(s)).canvas);
    await waitFor(() => expect(told(bridge)).toEqual(["saved"]));
    typing.typeCharacter();
    expect(store.unsaved).toBe(true);
    await waitFor(() => expect(told(bridge)).toEqual(["saved", "unsaved"]));
    typing.typeCharacter();
    // The canvas goes, and its typing with it.
    view.unmount();
    expect(store.typing).toBe(false);
    await waitFor(() => expect(told(bridge)).toEqual(["saved", "unsaved", "saved"]));
  });

  it("is raised by the first character typed in the source pane", async () => {
    const bridge = installBridge({
      "app.set_unsaved_edits": () => null,
      read_local_source_file: () => "Hello world",
    });
    const store = new EditorStore();
    render(
      <div>
        <Host store={store} save={() => Promise.resolve(null)} canvas={null} />
        <SourceEditor
          elementId="p1"
          sourceFile="index.md"
          store={store}
          getChunksForFile={() => [{ id: "p1", start: 0, end: 11 }]}
          ops={ops}
        />
      </div>,
    );
    const area = await screen.findByRole("textbox", { name: "Markdown source" });
    await waitFor(() => expect(area).toHaveValue("Hello world"));
    await waitFor(() => expect(told(bridge)).toEqual(["saved"]));
    await userEvent.type(area, "!", { initialSelectionStart: 5, initialSelectionEnd: 5 });
    expect(store.unsaved).toBe(true);
    await waitFor(() => expect(told(bridge)).toEqual(["saved", "unsaved"]));
  });
});

describe("a quit request", () => {
  it("with nothing unsaved quits without asking", async () => {
    const { bridge } = setup();
    requestQuit();
    await waitFor(() => expect(told(bridge)).toContain("quit"));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("ends the typing in the canvas first, then asks; Save and Quit saves what the page took", async () => {
    let typing!: ReturnType<typeof typingCanvas>;
    const states: { typing: boolean; pagesUnsaved: boolean }[] = [];
    const save = vi.fn(() => {
      states.push({ typing: store.typing, pagesUnsaved: store.pagesUnsaved });
      return Promise.resolve(null);
    });
    const { bridge, store } = setup(save, (s) => (typing = typingCanvas(s)).canvas);
    typing.typeCharacter();
    requestQuit();
    await within(await screen.findByRole("alertdialog", { name: QUIT_TITLE })).findByRole("button", { name: "Save and Quit" });
    expect(typing.ends).toEqual([{ questionShown: false }]);
    expect(store.typing).toBe(false);
    expect(store.unsaved).toBe(true);
    await userEvent.click(within(question()).getByRole("button", { name: "Save and Quit" }));
    await waitFor(() => expect(told(bridge)).toContain("quit"));
    expect(states).toEqual([{ typing: false, pagesUnsaved: true }]);
    // Unsaved from the first character to the quit, never cleared in between.
    expect(told(bridge)).toEqual(["saved", "unsaved", "quit"]);
  });

  it("quits without asking when the typing, once ended, changed nothing of the page", async () => {
    let typing!: ReturnType<typeof typingCanvas>;
    const { bridge } = setup(undefined, (s) => (typing = typingCanvas(s, false)).canvas);
    typing.typeCharacter();
    requestQuit();
    await waitFor(() => expect(told(bridge)).toContain("quit"));
    expect(typing.ends).toHaveLength(1);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each<[string, string, (string | null)[], boolean]>([
    ["Keep Editing keeps the edits and quits not", "Keep Editing", [], false],
    ["Discard and Quit quits without saving", "Discard and Quit", [], true],
    ["Save and Quit saves, then quits", "Save and Quit", [null], true],
  ])("%s", async (_name, button, saveAnswers, quits) => {
    const answers = [...saveAnswers];
    const save = vi.fn(() => Promise.resolve(answers.shift() ?? null));
    const { bridge, store } = setup(save);
    act(() => store.setUnsaved(true));
    requestQuit();
    await userEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: button }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    await act(() => Promise.resolve());
    expect(save).toHaveBeenCalledTimes(saveAnswers.length);
    expect(told(bridge).includes("quit")).toBe(quits);
  });

  it.each<[string, () => Promise<string | null>, string]>([
    ["the page waits for its rebuild", () => Promise.resolve(SAVE_WAITS_FOR_REBUILD), SAVE_WAITS_FOR_REBUILD],
    ["files changed on disk are to be settled first", () => Promise.resolve(SAVE_DISK_CHANGED), SAVE_DISK_CHANGED],
    ["a page could not be cached", () => Promise.resolve("Failed to cache HTML pages: index.html: Server error: 500"),
      "Failed to cache HTML pages: index.html: Server error: 500"],
    ["the save threw", () => Promise.reject(new Error("disk full")), "Saving failed: Error: disk full"],
  ])("Save and Quit that cannot save (%s) keeps the question and says why", async (_name, save, note) => {
    const { bridge, store } = setup(save);
    act(() => store.setUnsaved(true));
    requestQuit();
    await userEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Save and Quit" }));
    expect(await within(question()).findByRole("alert")).toHaveTextContent(note);
    expect(within(question()).getByRole("alert").textContent).toBe(note);
    for (const name of ["Keep Editing", "Discard and Quit", "Save and Quit"]) {
      expect(within(question()).getByRole("button", { name })).toBeEnabled();
    }
    expect(told(bridge)).not.toContain("quit");
    // Staying clears the reason; the next question starts without it.
    await userEvent.click(within(question()).getByRole("button", { name: "Keep Editing" }));
    requestQuit();
    expect(within(await screen.findByRole("alertdialog")).queryByRole("alert")).toBeNull();
    await userEvent.click(within(question()).getByRole("button", { name: "Discard and Quit" }));
    await waitFor(() => expect(told(bridge)).toContain("quit"));
  });

  it("asked again while the question shows keeps one question, its focus on Keep Editing", async () => {
    const { bridge, store } = setup();
    act(() => store.setUnsaved(true));
    requestQuit();
    requestQuit();
    await screen.findByRole("alertdialog");
    await act(() => Promise.resolve());
    expect(screen.getAllByRole("alertdialog")).toHaveLength(1);
    expect(within(question()).getByRole("button", { name: "Keep Editing" })).toHaveFocus();
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(told(bridge)).not.toContain("quit");
  });
});
