import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { EditorStore } from "../../src/editor/editorStore";
import { QUIT_REQUESTED_EVENT, QUIT_TITLE, useQuitQuestion } from "../../src/views/editor/QuitQuestion";
import { installBridge, type FakeBridge } from "./fakes";

function Host(props: { store: EditorStore; save: () => Promise<boolean> }) {
  return <div>{useQuitQuestion(props.store, props.save)}</div>;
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

function setup(save: () => Promise<boolean> = () => Promise.resolve(true)) {
  const bridge = installBridge({ "app.set_unsaved_edits": () => null, "app.quit": () => null });
  const store = new EditorStore();
  const view = render(<Host store={store} save={save} />);
  return { bridge, store, view };
}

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
});

describe("a quit request", () => {
  it("with nothing unsaved quits without asking", async () => {
    const { bridge } = setup();
    requestQuit();
    await waitFor(() => expect(told(bridge)).toContain("quit"));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    ["Keep Editing keeps the edits and quits not", "Keep Editing", [true], false],
    ["Discard and Quit quits without saving", "Discard and Quit", [], true],
    ["Save and Quit saves, then quits", "Save and Quit", [true], true],
    ["a failed save keeps the window", "Save and Quit", [false], false],
  ])("%s", async (_name, button, saveAnswers, quits) => {
    const answers = [...saveAnswers];
    const save = vi.fn(() => Promise.resolve(answers.shift() ?? true));
    const { bridge, store } = setup(save);
    act(() => store.setUnsaved(true));
    requestQuit();
    await userEvent.click(within(question()).getByRole("button", { name: button }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    await act(() => Promise.resolve());
    expect(save).toHaveBeenCalledTimes(button === "Save and Quit" ? 1 : 0);
    expect(told(bridge).includes("quit")).toBe(quits);
  });

  it("asked again while the question shows keeps one question, its focus on Keep Editing", async () => {
    const { bridge, store } = setup();
    act(() => store.setUnsaved(true));
    requestQuit();
    requestQuit();
    expect(screen.getAllByRole("alertdialog")).toHaveLength(1);
    expect(within(question()).getByRole("button", { name: "Keep Editing" })).toHaveFocus();
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(told(bridge)).not.toContain("quit");
  });
});
