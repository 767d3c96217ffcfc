// Asks before unsaved edits are dropped. Keeping them is the safe answer: it is the focused
// button, and Escape or a click beside the card gives it.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../../components/ui/button";
import { QuestionCard } from "./QuestionCard";

export const DISCARD_TITLE = "Discard unsaved changes?";
export const DISCARD_TEXT = "Your edits to this site's pages have not been saved. If you go on, they are lost.";

function DiscardDialog(props: { onAnswer: (discard: boolean) => void }) {
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => keep.current?.focus(), []);
  return (
    <QuestionCard
      name="discard"
      title={DISCARD_TITLE}
      text={DISCARD_TEXT}
      width="w-[400px]"
      onCancel={() => props.onAnswer(false)}
    >
      <Button ref={keep} variant="ghost" size="sm" onClick={() => props.onAnswer(false)}>
        Keep Editing
      </Button>
      <Button variant="destructive" size="sm" onClick={() => props.onAnswer(true)}>
        Discard Changes
      </Button>
    </QuestionCard>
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
