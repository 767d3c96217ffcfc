// The toolbar's small controls: a segmented choice, a stepper and the HSV colour picker.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { Minus, Plus } from "lucide-react";
import { cn } from "../../../lib/utils";
import { clamp, hexToHsv, hsvToHex, isFullHex, normalizeHex, type Hsv } from "./rules";

export interface SegmentOption {
  value: string;
  label?: string;
  icon?: ReactNode;
  title?: string;
}

export function SegmentedControl(props: {
  options: SegmentOption[];
  value: string;
  onChange: (value: string) => void;
  size?: "sm" | "md";
  label?: string;
}) {
  const small = props.size === "sm";
  return (
    <div role="group" aria-label={props.label} className="inset-xs flex gap-0.5 p-0.5">
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          title={o.title}
          aria-label={o.label ? undefined : o.title}
          aria-pressed={o.value === props.value}
          onClick={() => props.onChange(o.value)}
          className={cn(
            "flex flex-1 items-center justify-center rounded-[5px] text-text-secondary cursor-pointer",
            small ? "h-6 px-1.5 text-[11px]" : "h-7 px-2 text-xs",
            o.value === props.value && "bg-surface-float text-text-primary shadow-sm dark:bg-accent/20",
          )}
        >
          {o.icon}
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Stepper(props: { value: number; onChange: (value: number) => void; min: number; max: number; label?: string }) {
  const { value, min, max } = props;
  const button = "flex h-6 w-6 items-center justify-center rounded-[5px] text-text-secondary hover:bg-surface-warm disabled:opacity-40 cursor-pointer disabled:cursor-default";
  return (
    <div role="group" aria-label={props.label} className="inset-xs flex items-center gap-0.5 p-0.5">
      <button type="button" aria-label="Decrease" className={button} disabled={value <= min} onClick={() => props.onChange(Math.max(min, value - 1))}>
        <Minus size={12} />
      </button>
      <span className="min-w-6 text-center text-xs tabular-nums text-text-primary">{value}</span>
      <button type="button" aria-label="Increase" className={button} disabled={value >= max} onClick={() => props.onChange(Math.min(max, value + 1))}>
        <Plus size={12} />
      </button>
    </div>
  );
}

type Drag = "area" | "hue" | null;

// The panel's open state may be held by the caller, so that it can keep one panel open at a time.
export function ColorPicker(props: {
  value: string;
  onChange: (hex: string) => void;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
}) {
  const [ownOpen, setOwnOpen] = useState(false);
  const open = props.open ?? ownOpen;
  const latestOpen = useRef(open);
  latestOpen.current = open;
  const onOpenChange = useRef(props.onOpenChange);
  onOpenChange.current = props.onOpenChange;
  // Stable, so the listeners below always tell the current owner.
  const setOpen = useCallback((next: boolean | ((was: boolean) => boolean)) => {
    const value = typeof next === "function" ? next(latestOpen.current) : next;
    setOwnOpen(value);
    onOpenChange.current?.(value);
  }, []);
  const button = useRef<HTMLButtonElement>(null);
  const [hsv, setHsv] = useState<Hsv>(() => hexToHsv(props.value));
  const [text, setText] = useState(() => normalizeHex(props.value));
  const root = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLDivElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag>(null);
  const hex = normalizeHex(props.value);

  // A value from outside replaces the held colour and the field.
  useEffect(() => {
    setHsv(hexToHsv(props.value));
    setText(normalizeHex(props.value));
  }, [props.value]);

  const report = (next: Hsv) => {
    setHsv(next);
    const h = hsvToHex(next);
    setText(h);
    props.onChange(h);
  };
  const latest = useRef({ hsv, report });
  latest.current = { hsv, report };

  const pick = (kind: Exclude<Drag, null>, x: number, y: number) => {
    const { hsv: current, report: send } = latest.current;
    if (kind === "area" && area.current) {
      const r = area.current.getBoundingClientRect();
      const s = clamp(((x - r.left) / r.width) * 100, 0, 100);
      const v = clamp((1 - (y - r.top) / r.height) * 100, 0, 100);
      send({ ...current, s, v });
    }
    if (kind === "hue" && track.current) {
      const r = track.current.getBoundingClientRect();
      send({ ...current, h: clamp(((x - r.left) / r.width) * 360, 0, 360) });
    }
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // Focus inside the panel would fall to the page; it goes back to the panel's button.
      if (root.current?.contains(document.activeElement)) button.current?.focus();
      setOpen(false);
    };
    const onMove = (e: MouseEvent) => {
      if (drag.current) pick(drag.current, e.clientX, e.clientY);
    };
    const onUp = () => {
      drag.current = null;
    };
    window.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [open, setOpen]);

  return (
    // The panel is placed by the nearest positioned ancestor (the element toolbar).
    <div ref={root}>
      <button
        ref={button}
        type="button"
        aria-label="Colour"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex h-7 items-center gap-1.5 rounded-[6px] px-1 text-[11px] font-mono text-text-secondary hover:bg-surface-warm cursor-pointer"
      >
        <span data-testid="colour-swatch" className="h-6 w-6 rounded-[5px] border border-border" style={{ background: hex }} />
        {hex.toUpperCase()}
      </button>
      {open && (
        <div role="dialog" aria-label="Colour picker" className="slab-sm absolute bottom-full left-1/2 z-50 mb-3 w-[200px] -translate-x-1/2 p-2.5">
          <div
            ref={area}
            data-testid="colour-area"
            className="relative h-32 w-full cursor-crosshair rounded-[6px]"
            style={{
              background: `linear-gradient(to top, #000, transparent), linear-gradient(to right, #fff, transparent), hsl(${hsv.h}, 100%, 50%)`,
            }}
            onMouseDown={(e) => {
              drag.current = "area";
              pick("area", e.clientX, e.clientY);
            }}
          >
            <span
              className="pointer-events-none absolute h-3 w-3 -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-white shadow"
              style={{ left: `${hsv.s}%`, top: `${100 - hsv.v}%` }}
            />
          </div>
          <div
            ref={track}
            data-testid="hue-track"
            className="relative mt-2.5 h-3 w-full cursor-pointer rounded-full"
            style={{ background: "linear-gradient(to right, #f00, #ff0, #0f0, #0ff, #00f, #f0f, #f00)" }}
            onMouseDown={(e) => {
              drag.current = "hue";
              pick("hue", e.clientX, e.clientY);
            }}
          >
            <span
              className="pointer-events-none absolute top-1/2 h-3.5 w-3.5 -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-white shadow"
              style={{ left: `${(hsv.h / 360) * 100}%` }}
            />
          </div>
          <label className="mt-2.5 flex items-center gap-2 text-[11px] text-text-tertiary">
            Hex
            <input
              aria-label="Hex"
              value={text}
              spellCheck={false}
              onChange={(e) => {
                const t = e.target.value;
                setText(t);
                if (!isFullHex(t)) return;
                const lower = t.toLowerCase();
                setHsv(hexToHsv(lower));
                props.onChange(lower);
              }}
              className="inset-xs h-7 min-w-0 flex-1 px-2 font-mono text-xs text-text-primary outline-none"
            />
          </label>
        </div>
      )}
    </div>
  );
}
