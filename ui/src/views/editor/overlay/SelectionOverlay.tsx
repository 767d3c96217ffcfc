// The selection and hover boxes drawn into the canvas document, the label bar with Move,
// Duplicate and Delete, the drop indicator of a move, and panning of an image in its frame.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Copy, Move, Trash2 } from "lucide-react";
import { STRUCTURE_EDITED, type ModelComponent, type ModelEditor } from "../../../canvas/model";
import { findImageFrame, numberOrDefault } from "../toolbar/rules";
import { ACCENT, LABEL_BAR_HEIGHT, dropBlock, dropPlacement, keepRect, labelBarPlacement, overlayLabel, pageRect, panOffset, trackDrag, type DragOffset, type DropPosition, type PageRect } from "./rules";

// The editor library keeps its own component id in this attribute of each rendered element.
export const LIBRARY_ID_ATTRIBUTE = "data-gjs-id";

const STYLE_ID = "custom-selection-styles";
const STYLES = `
.custom-selection-box { position: absolute; pointer-events: none; outline: 2px solid ${ACCENT}; outline-offset: -2px; z-index: 9998; }
.custom-hover-box { position: absolute; pointer-events: none; outline: 1px dashed ${ACCENT}; outline-offset: -1px; z-index: 9997; }
.custom-drop-indicator { position: absolute; height: 2px; background: ${ACCENT}; pointer-events: none; z-index: 10001; }
`;

const idSelector = (id: string) => "#" + (typeof CSS !== "undefined" && CSS.escape ? CSS.escape(id) : id);

export function componentByElementId(editor: ModelEditor, id: string): ModelComponent | undefined {
  if (!id) return undefined;
  try {
    return editor.getWrapper()?.find(idSelector(id))[0];
  } catch {
    return undefined;
  }
}

// The component a drop over `el` targets: by the element's id, by the library's own id, or by
// the id of the nearest ancestor that finds one.
export function dropTargetComponent(editor: ModelEditor, el: Element): ModelComponent | undefined {
  const byId = componentByElementId(editor, el.id);
  if (byId) return byId;
  const libraryId = el.getAttribute(LIBRARY_ID_ATTRIBUTE);
  const byLibrary = libraryId ? editor.Components.getById(libraryId) : undefined;
  if (byLibrary) return byLibrary;
  for (let at = el.parentElement; at; at = at.parentElement) {
    const found = componentByElementId(editor, at.id);
    if (found) return found;
  }
  return undefined;
}

const insideOverlayUi = (el: Element | null, alsoHandles = false) => {
  for (let at = el; at; at = at.parentElement) {
    if (at.hasAttribute("data-overlay-ui")) return true;
    if (alsoHandles && at.classList.contains("sc-handle")) return true;
  }
  return false;
};

export function duplicateComponent(editor: ModelEditor, c: ModelComponent) {
  const parent = c.parent();
  if (!parent) return;
  const copy = parent.components().add(c.clone(), { at: c.index() + 1 });
  editor.select(copy);
  editor.trigger(STRUCTURE_EDITED);
}

export function SelectionOverlay(props: {
  editor: ModelEditor | null;
  selectedComponent: ModelComponent | null;
  onDelete?: (c: ModelComponent) => void;
  // Told when a move or a pan begins and ends.
  onDragChange?: (dragging: boolean) => void;
}) {
  const { editor, selectedComponent: selected } = props;
  const onDragChange = useRef(props.onDragChange);
  onDragChange.current = props.onDragChange;
  const host = editor?.Canvas.getBody() ?? null;
  const [selection, setSelection] = useState<PageRect | null>(null);
  const [hover, setHover] = useState<PageRect | null>(null);
  const [label, setLabel] = useState("");
  const [moving, setMoving] = useState(false);
  const [panning, setPanning] = useState(false);
  const [indicator, setIndicator] = useState<{ x: number; y: number; width: number } | null>(null);
  const lastHover = useRef<Element | null>(null);

  // The stylesheet follows the editor; it lives in the canvas head.
  useEffect(() => {
    const doc = editor?.Canvas.getDocument();
    if (!doc) return;
    let style = doc.getElementById(STYLE_ID);
    if (!style) {
      style = doc.createElement("style");
      style.id = STYLE_ID;
      doc.head.appendChild(style);
    }
    style.textContent = STYLES;
  }, [editor, host]);

  // Selection tracking, once per animation frame.
  useEffect(() => {
    const win = editor?.Canvas.getWindow();
    if (!editor || !host || !selected || !win) {
      setSelection(null);
      setLabel("");
      return;
    }
    let frame = 0;
    const tick = () => {
      const el = selected.getEl();
      if (!el) {
        setSelection(null);
        return;
      }
      setSelection((prev) => keepRect(prev, pageRect(el)));
      setLabel(overlayLabel(el));
      frame = win.requestAnimationFrame(tick);
    };
    tick();
    return () => win.cancelAnimationFrame(frame);
  }, [editor, host, selected]);

  // Hover, measured on pointer moves only.
  useEffect(() => {
    const doc = editor?.Canvas.getDocument();
    if (!doc) return;
    const onMove = (e: MouseEvent) => {
      const el = doc.elementFromPoint(e.clientX, e.clientY);
      const selectedEl = selected?.getEl();
      if (!el || el === doc.body || el === doc.documentElement || (selectedEl && selectedEl.contains(el)) || insideOverlayUi(el)) {
        lastHover.current = null;
        setHover(null);
        return;
      }
      if (el === lastHover.current) return;
      lastHover.current = el;
      setHover(pageRect(el));
    };
    const onLeave = () => {
      lastHover.current = null;
      setHover(null);
    };
    doc.addEventListener("mousemove", onMove);
    doc.documentElement.addEventListener("mouseleave", onLeave);
    return () => {
      doc.removeEventListener("mousemove", onMove);
      doc.documentElement.removeEventListener("mouseleave", onLeave);
    };
  }, [editor, selected]);

  // Panning an image in its frame, caught before the editor's own handlers.
  useEffect(() => {
    const doc = editor?.Canvas.getDocument();
    const win = editor?.Canvas.getWindow();
    if (!doc || !win || !selected) return;
    const onDown = (e: MouseEvent) => {
      const frame = findImageFrame(selected);
      const frameEl = frame?.getEl();
      const target = e.target as Element | null;
      if (e.button !== 0 || !frame || !frameEl || !target || !frameEl.contains(target) || insideOverlayUi(target, true)) return;
      e.preventDefault();
      e.stopPropagation();
      setPanning(true);
      onDragChange.current?.(true);
      const r = frameEl.getBoundingClientRect();
      const startX = numberOrDefault(frame.getStyle()["--img-x"], 0);
      const startY = numberOrDefault(frame.getStyle()["--img-y"], 0);
      trackDrag(
        win,
        e,
        ({ dx, dy }) => {
          const x = panOffset(startX, dx, r.width);
          const y = panOffset(startY, dy, r.height);
          frame.addStyle({ "--img-x": `${x}%`, "--img-y": `${y}%` });
        },
        () => {
          setPanning(false);
          onDragChange.current?.(false);
        },
      );
    };
    doc.addEventListener("mousedown", onDown, true);
    return () => doc.removeEventListener("mousedown", onDown, true);
  }, [editor, selected]);

  const startMove = (e: React.MouseEvent) => {
    e.preventDefault();
    setMoving(true);
    const win = editor?.Canvas.getWindow();
    const doc = editor?.Canvas.getDocument();
    const el = selected?.getEl();
    if (!editor || !selected || !win || !doc || !el) return;
    const r = el.getBoundingClientRect();
    const ghost = el.cloneNode(true) as HTMLElement;
    Object.assign(ghost.style, {
      position: "fixed",
      left: `${r.left}px`,
      top: `${r.top}px`,
      width: `${r.width}px`,
      opacity: "0.5",
      pointerEvents: "none",
      zIndex: "10001",
      margin: "0",
    });
    doc.body.appendChild(ghost);
    onDragChange.current?.(true);
    let drop: { target: ModelComponent; position: DropPosition } | null = null;
    const onMove = ({ dx, dy }: DragOffset, m: MouseEvent) => {
      ghost.style.transform = `translate(${dx}px, ${dy}px)`;
      ghost.style.display = "none";
      const pointed = doc.elementFromPoint(m.clientX, m.clientY);
      const under = pointed && dropBlock(pointed);
      ghost.style.display = "";
      drop = null;
      if (!under || under === el || el.contains(under)) {
        setIndicator(null);
        return;
      }
      const place = dropPlacement(under.getBoundingClientRect(), m.clientY, win.scrollX, win.scrollY);
      setIndicator(place.indicator);
      const target = dropTargetComponent(editor, under);
      drop = target && target !== selected ? { target, position: place.position } : null;
    };
    const onRelease = () => {
      ghost.remove();
      setMoving(false);
      onDragChange.current?.(false);
      setIndicator(null);
      const parent = drop?.target.parent();
      if (!drop || !parent) return;
      // The index among the siblings once the moved component has left them.
      const siblings = parent.components().models.filter((m) => m !== selected);
      const at = siblings.indexOf(drop.target) + (drop.position === "after" ? 1 : 0);
      selected.move(parent, { at });
      editor.trigger(STRUCTURE_EDITED);
    };
    trackDrag(win, e.nativeEvent, onMove, onRelease);
  };

  if (!editor || !host) return null;
  const busy = moving || panning;
  const button = "flex h-[30px] w-[30px] items-center justify-center text-white hover:bg-black/10";
  return createPortal(
    <div data-overlay-layer="" style={{ position: "absolute", inset: 0, width: host.scrollWidth, height: host.scrollHeight, pointerEvents: "none", zIndex: 9998 }}>
      {hover && !busy && <div className="custom-hover-box" style={box(hover)} />}
      {selection && !busy && (
        <>
          <div className="custom-selection-box" style={box(selection)} />
          <div
            data-overlay-ui="true"
            style={{
              position: "absolute",
              left: selection.x + selection.width,
              ...labelBarPlacement(selection),
              zIndex: 10000,
              pointerEvents: "auto",
              background: ACCENT,
              height: LABEL_BAR_HEIGHT,
              display: "flex",
              alignItems: "center",
              gap: 0,
            }}
          >
            <span
              style={{
                color: "white",
                fontSize: 11,
                fontWeight: 600,
                textTransform: "uppercase",
                letterSpacing: "0.3px",
                padding: "0 10px",
                whiteSpace: "nowrap",
                fontFamily: "'DM Sans', -apple-system, sans-serif",
              }}
            >
              {label}
            </span>
            <button type="button" title="Move" aria-label="Move" className={button} style={{ ...plainButton, cursor: "move" }} onMouseDown={startMove}>
              <Move size={18} />
            </button>
            <button type="button" title="Duplicate" aria-label="Duplicate" className={button} style={plainButton} onClick={() => selected && duplicateComponent(editor, selected)}>
              <Copy size={18} />
            </button>
            <button
              type="button"
              title="Delete"
              aria-label="Delete"
              className={button}
              style={plainButton}
              onClick={() => {
                if (!selected) return;
                props.onDelete?.(selected);
                selected.remove();
                editor.trigger(STRUCTURE_EDITED);
              }}
            >
              <Trash2 size={18} />
            </button>
          </div>
        </>
      )}
      {indicator && <div className="custom-drop-indicator" style={{ left: indicator.x, top: indicator.y - 1, width: indicator.width }} />}
    </div>,
    host,
  );
}

// The canvas page carries none of the interface's stylesheet, so the buttons are styled inline.
const plainButton: React.CSSProperties = {
  width: 30,
  height: 30,
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  color: "white",
  background: "transparent",
  border: 0,
  padding: 0,
  cursor: "pointer",
};

const box = (r: PageRect): React.CSSProperties => ({ left: r.x, top: r.y, width: r.width, height: r.height });
