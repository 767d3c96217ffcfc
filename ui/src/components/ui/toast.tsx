// Short notices of how an action ended: a confirmation fades after a few seconds, an error
// stays until the user closes it (or a newer one replaces it), so nothing the user started
// ends without a visible outcome, also when the window is shown later (after a tray action).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { CheckCircle2, CircleAlert, Info, X } from "lucide-react";
import { cn } from "../../lib/utils";

export type ToastKind = "success" | "error" | "info";

export interface ToastItem {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface Toaster {
  success(text: string): void;
  error(text: string): void;
  info(text: string): void;
}

// How long a confirmation stays; errors stay until closed.
export const TOAST_MS = 6000;
// Older notices drop off beyond this many.
export const TOAST_LIMIT = 3;

const noop: Toaster = { success: () => {}, error: () => {}, info: () => {} };
const ToastContext = createContext<Toaster>(noop);

export function useToast(): Toaster {
  return useContext(ToastContext);
}

const ICONS = { success: CheckCircle2, error: CircleAlert, info: Info } as const;

function ToastRow({ item, onClose }: { item: ToastItem; onClose: (id: number) => void }) {
  // The fade waits while the window is hidden, so a tray action's outcome is still there
  // when the user shows the window.
  useEffect(() => {
    if (item.kind === "error") return;
    let timer: number | undefined;
    const arm = () => {
      if (timer === undefined && document.visibilityState !== "hidden") {
        timer = window.setTimeout(() => onClose(item.id), TOAST_MS);
      }
    };
    arm();
    document.addEventListener("visibilitychange", arm);
    return () => {
      document.removeEventListener("visibilitychange", arm);
      if (timer !== undefined) window.clearTimeout(timer);
    };
  }, [item, onClose]);
  const Icon = ICONS[item.kind];
  return (
    <div
      role={item.kind === "error" ? "alert" : "status"}
      data-kind={item.kind}
      className={cn(
        "titlebar-no-drag pointer-events-auto flex w-80 items-start gap-2 rounded-[10px] border border-border-subtle",
        "bg-surface-float p-3 text-sm text-text-primary shadow-[0_8px_24px_var(--color-shadow-ambient),0_2px_6px_var(--color-shadow-dark)]",
      )}
    >
      <Icon
        aria-hidden="true"
        className={cn(
          "mt-0.5 h-4 w-4 shrink-0",
          item.kind === "success" && "text-success",
          item.kind === "error" && "text-destructive",
          item.kind === "info" && "text-accent-text",
        )}
      />
      <p className="min-w-0 flex-1 break-words">{item.text}</p>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={() => onClose(item.id)}
        className="shrink-0 cursor-pointer rounded text-text-secondary hover:text-text-primary"
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [items, setItems] = useState<ToastItem[]>([]);
  const nextId = useRef(1);

  const close = useCallback((id: number) => setItems((prev) => prev.filter((t) => t.id !== id)), []);
  const push = useCallback((kind: ToastKind, text: string) => {
    const id = nextId.current++;
    setItems((prev) => [...prev.filter((t) => t.text !== text), { id, kind, text }].slice(-TOAST_LIMIT));
  }, []);
  const toaster = useMemo<Toaster>(
    () => ({
      success: (text) => push("success", text),
      error: (text) => push("error", text),
      info: (text) => push("info", text),
    }),
    [push],
  );

  return (
    <ToastContext.Provider value={toaster}>
      {children}
      <div
        aria-live="polite"
        className="pointer-events-none fixed right-4 bottom-4 z-50 flex flex-col items-end gap-2"
        data-testid="toasts"
      >
        {items.map((item) => (
          <ToastRow key={item.id} item={item} onClose={close} />
        ))}
      </div>
    </ToastContext.Provider>
  );
}
