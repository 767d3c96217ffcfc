// The overlays' measuring and handle rules, in page coordinates of the canvas document.
import { clamp, leadingInteger } from "../toolbar/rules";

export interface PageRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const ACCENT = "#B8956C";
export const MARGIN_COLOUR = "#D48D4B";
export const PADDING_COLOUR = "#7A728F";

export function pageRect(el: Element): PageRect {
  const r = el.getBoundingClientRect();
  const win = el.ownerDocument.defaultView;
  return { x: r.left + (win?.scrollX ?? 0), y: r.top + (win?.scrollY ?? 0), width: r.width, height: r.height };
}

// A box follows only a move of half a pixel or more, so a still page causes no redraws.
export function keepRect<T extends PageRect>(stored: T | null, next: T | null): T | null {
  if (!stored || !next) return next;
  const near = (a: number, b: number) => Math.abs(a - b) < 0.5;
  return near(stored.x, next.x) && near(stored.y, next.y) && near(stored.width, next.width) && near(stored.height, next.height)
    ? stored
    : next;
}

const LIBRARY_CLASS_PREFIX = "gjs-";

export function overlayLabel(el: Element): string {
  const tag = el.tagName ? el.tagName.toUpperCase() : "ELEMENT";
  const cls = el.getAttribute("class");
  if ((tag === "DIV" || tag === "SPAN") && typeof cls === "string") {
    const first = cls.split(/\s+/).find((c) => c !== "" && !c.startsWith(LIBRARY_CLASS_PREFIX));
    if (first) return "." + first;
  }
  return tag || "ELEMENT";
}

export type Side = "top" | "right" | "bottom" | "left";
export type SpacingKind = "margin" | "padding";
export const SIDES: Side[] = ["top", "right", "bottom", "left"];

export interface Handle {
  property: string;
  kind: SpacingKind;
  side: Side;
  title: string;
  top: number;
  left: number;
  width: number;
  height: number;
}

export function handlesFor(r: PageRect): Handle[] {
  const bottom = r.y + r.height;
  const right = r.x + r.width;
  const midX = r.x + r.width / 2 - 7;
  const midY = r.y + r.height / 2 - 7;
  const place: Record<Side, Record<SpacingKind, { top: number; left: number }>> = {
    top: { margin: { top: r.y - 8, left: midX }, padding: { top: r.y + 6, left: midX } },
    bottom: { margin: { top: bottom + 4, left: midX }, padding: { top: bottom - 10, left: midX } },
    left: { margin: { top: midY, left: r.x - 8 }, padding: { top: midY, left: r.x + 6 } },
    right: { margin: { top: midY, left: right + 4 }, padding: { top: midY, left: right - 10 } },
  };
  return SIDES.flatMap((side) =>
    (["margin", "padding"] as const).map((kind) => {
      const horizontal = side === "top" || side === "bottom";
      return {
        property: `${kind}-${side}`,
        kind,
        side,
        title: `${kind === "margin" ? "Margin" : "Padding"} ${side}`,
        ...place[side][kind],
        width: horizontal ? 14 : 4,
        height: horizontal ? 4 : 14,
      };
    }),
  );
}

// Pulling a margin handle away from the element, or a padding handle into it, grows the value.
export function spacingChange(property: string, dx: number, dy: number): number {
  const table: Record<string, number> = {
    "padding-top": dy,
    "padding-bottom": -dy,
    "padding-left": dx,
    "padding-right": -dx,
    "margin-top": -dy,
    "margin-bottom": dy,
    "margin-left": -dx,
    "margin-right": dx,
  };
  return table[property] ?? 0;
}

// A start value without a leading number (a keyword such as auto) counts as 0.
export const spacingStart = (value: string) => leadingInteger(value) ?? 0;

export const spacingValue = (start: number, change: number) => `${Math.max(0, Math.floor(start + change + 0.5))}px`;

export function panOffset(start: number, offset: number, size: number): number {
  return clamp(start + (offset / Math.max(size, 1)) * 100, -100, 100);
}

export type DropPosition = "before" | "after";

const isMappingWrapper = (el: Element) =>
  (el.getAttribute("data-source-file") ?? "") !== "" && (el.getAttribute("data-source-start") ?? "") !== "";

// The element a move drops next to: the outermost block that carries a source mapping around
// the element under the pointer, so a drop lands between top-level blocks and never inside a
// chunk's rendering (whose source would then hold text it does not own).
export function dropBlock(el: Element): Element {
  let block = el;
  for (let at: Element | null = el; at && at.tagName !== "BODY"; at = at.parentElement) {
    if (isMappingWrapper(at)) block = at;
  }
  return block;
}

export function dropPlacement(r: DOMRect | { top: number; left: number; width: number; height: number }, pointerY: number, scrollX: number, scrollY: number) {
  const position: DropPosition = pointerY < r.top + r.height / 2 ? "before" : "after";
  return {
    position,
    indicator: { x: r.left + scrollX, y: (position === "before" ? r.top : r.top + r.height) + scrollY, width: r.width },
  };
}

// How far the pointer is from where it was pressed, in the canvas's pixels.
export interface DragOffset {
  dx: number;
  dy: number;
}

// A point of a canvas event in the coordinates of the window around the canvas frame. The
// canvas's own coordinates move with the frame: a frame pushed down under a still pointer
// would count as a pointer move upwards.
function outerPoint(win: Window, e: MouseEvent, scale: number) {
  const frame = win.frameElement;
  const at = frame ? frame.getBoundingClientRect() : { left: 0, top: 0 };
  return { x: at.left + e.clientX * scale, y: at.top + e.clientY * scale };
}

// The frame's zoom: its drawn width over its laid-out width.
function frameScale(win: Window): number {
  const frame = win.frameElement as HTMLElement | null;
  if (!frame || !(frame.offsetWidth > 0)) return 1;
  const drawn = frame.getBoundingClientRect().width;
  return drawn > 0 ? drawn / frame.offsetWidth : 1;
}

// Follows the pointer over the canvas window from a press to its release; the listeners exist
// only for that time. Each move gets its offset from the press measured around the frame and
// converted into canvas pixels with the zoom of the press, so a frame that moves does not count
// as a pointer move.
export function trackDrag(
  win: Window,
  press: MouseEvent,
  onMove: (offset: DragOffset, e: MouseEvent) => void,
  onRelease: () => void,
) {
  const scale = frameScale(win);
  const start = outerPoint(win, press, scale);
  const move = (e: MouseEvent) => {
    const now = outerPoint(win, e, scale);
    onMove({ dx: (now.x - start.x) / scale, dy: (now.y - start.y) / scale }, e);
  };
  const onUp = () => {
    win.removeEventListener("mousemove", move);
    win.removeEventListener("mouseup", onUp);
    onRelease();
  };
  win.addEventListener("mousemove", move);
  win.addEventListener("mouseup", onUp);
}

// The label bar sits on the selection's top edge, above it; where the page has no room above
// (an element at the page's top) it flips below the element's bottom edge instead.
export const LABEL_BAR_HEIGHT = 30;
export function labelBarPlacement(r: PageRect): { top: number; transform: string } {
  if (r.y >= LABEL_BAR_HEIGHT) return { top: r.y, transform: "translate(-100%, -100%)" };
  return { top: r.y + r.height, transform: "translate(-100%, 0)" };
}
