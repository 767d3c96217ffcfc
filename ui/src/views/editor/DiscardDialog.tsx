// Asks before unsaved edits are dropped. Keeping them is the safe answer: it is the focused
// button, and Escape or a click beside the card gives it.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";

export const DISCARD_TITLE = "Discard unsaved changes?";
export const DISCARD_TEXT = "Your edits to this site's pages have not been saved. If you go on, they are lost.";

function DiscardDialog(props: { onAnswer: (discard: boolean) => void }) {
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => keep.current?.focus(), []);
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40"
      onClick={() => props.onAnswer(false)}
      data-testid="discard-backdrop"
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="discard-title"
        aria-describedby="discard-text"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.stopPropagation();
          props.onAnswer(false);
        }}
        className="w-[400px] rounded-2xl bg-surface-panel p-5 shadow-xl"
      >
        <h2 id="discard-title" className="mb-2 text-sm font-semibold text-text-primary">
          {DISCARD_TITLE}
        </h2>
        <p id="discard-text" className="text-sm text-text-secondary">
          {DISCARD_TEXT}
        </p>
        <div className="mt-4 flex justify-end gap-2">
          <Button ref={keep} variant="ghost" size="sm" onClick={() => props.onAnswer(false)}>
            Keep Editing
          </Button>
          <Button variant="destructive" size="sm" onClick={() => props.onAnswer(true)}>
            Discard Changes
          </Button>
        </div>
      </div>
    </div>
  );
}

// confirmDiscard() resolves true at once when there is nothing to lose, otherwise with the
// user's answer; `dialog` is the element to render while a question is open.
export function useDiscardQuestion(hasUnsavedEdits: () => boolean) {
  const [pending, setPending] = useState<((discard: boolean) => void) | null>(null);
  const confirmDiscard = useCallback((): Promise<boolean> => {
    if (!hasUnsavedEdits()) return Promise.resolve(true);
    return new Promise((resolve) => {
      setPending(() => (discard: boolean) => {
        setPending(null);
        resolve(discard);
      });
    });
  }, [hasUnsavedEdits]);
  const dialog = pending ? <DiscardDialog onAnswer={pending} /> : null;
  return { confirmDiscard, dialog };
}
