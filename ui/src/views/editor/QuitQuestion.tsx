// Asks before Kelvo quits with unsaved editor edits. The native side asks only while the page
// has told it that edits are unsaved, so a quit with nothing to lose never waits for the page;
// it then shows the window and sends "quit-requested", and the page quits ("app.quit") once the
// user has saved or discarded the edits. Keeping them is the safe answer, as in DiscardDialog.
import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { QuestionCard } from "./QuestionCard";
import { invoke, listen } from "../../lib/bridge";
import type { EditorStore } from "../../editor/editorStore";

export const QUIT_REQUESTED_EVENT = "quit-requested";
export const QUIT_TITLE = "Quit with unsaved changes?";
export const QUIT_TEXT = "Your edits to this site's pages have not been saved. Save them before Kelvo quits, or discard them.";

const tellUnsaved = (unsaved: boolean) =>
  invoke<null>("app.set_unsaved_edits", { unsaved }).catch((e: unknown) =>
    console.error("Telling the window about unsaved edits failed:", e),
  );

const quitApp = () => invoke<null>("app.quit").catch((e: unknown) => console.error("Quitting failed:", e));

function QuitDialog(props: { saving: boolean; onStay: () => void; onSave: () => void; onDiscard: () => void }) {
  const stay = useRef<HTMLButtonElement>(null);
  useEffect(() => stay.current?.focus(), []);
  const onStay = () => {
    if (!props.saving) props.onStay();
  };
  return (
    <QuestionCard name="quit" title={QUIT_TITLE} text={QUIT_TEXT} width="w-[440px]" onCancel={onStay}>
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
// the editor goes), and answers a quit request. `save` is the editor's own save: it resolves
// true when nothing is left unsaved, and shows its own error otherwise, so a failed save
// keeps the window. Returns the element to render while the question is open.
export function useQuitQuestion(store: EditorStore, save: () => Promise<boolean>) {
  const [asking, setAsking] = useState(false);
  const [saving, setSaving] = useState(false);
  const saveNow = useRef(save);
  saveNow.current = save;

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

  useEffect(
    () =>
      listen(QUIT_REQUESTED_EVENT, () => {
        // Saved or reset meanwhile: nothing is lost by quitting. A question already open stays.
        if (!store.unsaved) {
          void quitApp();
          return;
        }
        setAsking(true);
      }),
    [store],
  );

  const close = () => setAsking(false);

  const onSave = async () => {
    setSaving(true);
    let saved = false;
    try {
      saved = await saveNow.current();
    } catch (e) {
      console.error("Saving before quitting failed:", e);
    } finally {
      setSaving(false);
    }
    close();
    if (saved) void quitApp();
  };

  const onDiscard = () => {
    close();
    void quitApp();
  };

  return asking ? <QuitDialog saving={saving} onStay={close} onSave={() => void onSave()} onDiscard={onDiscard} /> : null;
}
