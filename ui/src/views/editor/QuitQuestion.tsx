// Asks before Kelvo quits with unsaved editor edits. The native side asks only while the page
// has told it that edits are unsaved, so a quit with nothing to lose never waits for the page;
// it then shows the window and sends "quit-requested", and the page quits ("app.quit") once the
// user has saved or discarded the edits. Keeping them is the safe answer, as in DiscardDialog.
// Text being typed in the canvas counts from its first character, and a quit request ends that
// typing first, so that the page and its source take it before anything is asked or saved.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { QuestionCard } from "./QuestionCard";
import { invoke, listen } from "../../lib/bridge";
import type { EditorStore } from "../../editor/editorStore";
import type { PageCanvas } from "../../canvas/pageCanvas";

export const QUIT_REQUESTED_EVENT = "quit-requested";
export const QUIT_TITLE = "Quit with unsaved changes?";
export const QUIT_TEXT = "Your edits to this site's pages have not been saved. Save them before Kelvo quits, or discard them.";

// Why "Save and Quit" (or the editor's save) left edits unsaved, for the question to show.
export const SAVE_WAITS_FOR_REBUILD =
  "The page here waits to be rebuilt from files changed on disk, so the edits cannot be saved now. Keep editing and save once it shows, or discard them.";
export const SAVE_DISK_CHANGED =
  "Files changed on disk while you have unsaved edits of them. Keep editing and choose which version to keep before saving.";
export const SAVE_EDITED_MEANWHILE = "Edits made while saving are not saved yet.";
export const saveFailedNote = (error: unknown) => `Saving failed: ${String(error)}`;

// What the question needs of the canvas: the typing in place not yet in the page, and its end.
export type TypingCanvas = Pick<PageCanvas, "typing" | "onTypingChange" | "endTyping">;

const tellUnsaved = (unsaved: boolean) =>
  invoke<null>("app.set_unsaved_edits", { unsaved }).catch((e: unknown) =>
    console.error("Telling the window about unsaved edits failed:", e),
  );

const quitApp = () => invoke<null>("app.quit").catch((e: unknown) => console.error("Quitting failed:", e));

function QuitDialog(props: {
  saving: boolean;
  note: string | null;
  onStay: () => void;
  onSave: () => void;
  onDiscard: () => void;
}) {
  const stay = useRef<HTMLButtonElement>(null);
  useEffect(() => stay.current?.focus(), []);
  const onStay = () => {
    if (!props.saving) props.onStay();
  };
  return (
    <QuestionCard name="quit" title={QUIT_TITLE} text={QUIT_TEXT} note={props.note} width="w-[440px]" onCancel={onStay}>
      <Button ref={stay} variant="ghost" size="sm" disabled={props.saving} onClick={onStay}>
        Keep Editing
      </Button>
      <Button variant="destructive" size="sm" disabled={props.saving} onClick={props.onDiscard}>
        Discard and Quit
      </Button>
      <Button variant="gold" size="sm" disabled={props.saving} onClick={props.onSave}>
        {props.saving ? "Saving…" : "Save and Quit"}
      </Button>
    </QuestionCard>
  );
}

// Keeps the native side told whether `store` holds unsaved edits (and that it holds none once
// the editor goes), text typed in `canvas` and not yet in its page included, and answers a quit
// request. `save` is the editor's own save: it resolves with null when nothing is left unsaved,
// and with the reason otherwise, which the question shows while it stays for another answer.
// Returns the element to render while the question is open.
export function useQuitQuestion(store: EditorStore, save: () => Promise<string | null>, canvas: TypingCanvas | null) {
  const [asking, setAsking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const saveNow = useRef(save);
  saveNow.current = save;
  const canvasNow = useRef(canvas);
  canvasNow.current = canvas;

  useEffect(() => {
    if (!canvas) return;
    store.setTyping(canvas.typing());
    const stop = canvas.onTypingChange((typing) => store.setTyping(typing));
    return () => {
      stop();
      // The canvas and what was typed in it go together.
      store.setTyping(false);
    };
  }, [store, canvas]);

  useEffect(() => {
    let told = store.unsaved;
    void tellUnsaved(told);
    const stop = store.subscribe(() => {
      if (store.unsaved === told) return;
      told = store.unsaved;
      void tellUnsaved(told);
    });
    return () => {
      stop();
      if (told) void tellUnsaved(false);
    };
  }, [store]);

  useEffect(() => {
    const onQuitRequested = async () => {
      // The typing goes into the page first, as a click beside the element would put it.
      try {
        await canvasNow.current?.endTyping();
      } catch (e) {
        console.error("Ending the typing in the page failed:", e);
      }
      // Saved or reset meanwhile: nothing is lost by quitting. A question already open stays.
      if (!store.unsaved) {
        void quitApp();
        return;
      }
      setAsking(true);
    };
    return listen(QUIT_REQUESTED_EVENT, () => void onQuitRequested());
  }, [store]);

  const close = () => {
    setAsking(false);
    setNote(null);
  };

  const onSave = async () => {
    setSaving(true);
    setNote(null);
    let unsaved: string | null;
    try {
      unsaved = await saveNow.current();
    } catch (e) {
      console.error("Saving before quitting failed:", e);
      unsaved = saveFailedNote(e);
    } finally {
      setSaving(false);
    }
    if (unsaved !== null) {
      setNote(unsaved);
      return;
    }
    close();
    void quitApp();
  };

  const onDiscard = () => {
    close();
    void quitApp();
  };

  return asking ? (
    <QuitDialog saving={saving} note={note} onStay={close} onSave={() => void onSave()} onDiscard={onDiscard} />
  ) : null;
}
