// The editor's questions before edits could be lost: a card over a dimmed window. Escape or a
// click beside the card gives `onCancel`, the answer that keeps the edits.
import type { ReactNode } from "react";

export function QuestionCard(props: {
  name: string;
  title: string;
  text: string;
  width: string;
  // Why the answer given could not be carried out; the question stays for another.
  note?: string | null;
  onCancel: () => void;
  children: ReactNode;
}) {
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40"
      onClick={props.onCancel}
      data-testid={`${props.name}-backdrop`}
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`${props.name}-title`}
        aria-describedby={`${props.name}-text`}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.stopPropagation();
          props.onCancel();
        }}
        className={`${props.width} rounded-2xl bg-surface-panel p-5 shadow-xl`}
      >
        <h2 id={`${props.name}-title`} className="mb-2 text-sm font-semibold text-text-primary">
          {props.title}
        </h2>
        <p id={`${props.name}-text`} className="text-sm text-text-secondary">
          {props.text}
        </p>
        {props.note && (
          <p role="alert" className="mt-3 rounded-lg bg-destructive/10 px-3 py-2 text-xs text-destructive">
            {props.note}
          </p>
        )}
        <div className="mt-4 flex justify-end gap-2">{props.children}</div>
      </div>
    </div>
  );
}
