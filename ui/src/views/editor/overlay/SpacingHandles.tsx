// Eight drag handles over the selected element that change its margins and paddings.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import type { ModelComponent, ModelEditor } from "../../../canvas/model";
import { ACCENT, MARGIN_COLOUR, PADDING_COLOUR, handlesFor, keepRect, pageRect, spacingChange, spacingStart, spacingValue, trackDrag, type PageRect } from "./rules";

const STYLE_ID = "spacing-controls-styles";
const STYLES = `
.sc-handle { transition: transform 0.15s, background-color 0.15s; }
.sc-handle:hover { transform: scale(1.3); }
.sc-handle.dragging { transform: scale(1.3); background: ${ACCENT} !important; }
`;

export function SpacingHandles(props: {
  editor: ModelEditor | null;
  selectedComponent: ModelComponent | null;
  // Told when a drag begins and ends.
  onDragChange?: (dragging: boolean) => void;
}) {
  const { editor, selectedComponent: selected, onDragChange } = props;
  const host = editor?.Canvas.getBody() ?? null;
  const [rect, setRect] = useState<PageRect | null>(null);
  const [dragged, setDragged] = useState<string | null>(null);

  useEffect(() => {
    const doc = editor?.Canvas.getDocument();
    if (!doc || doc.getElementById(STYLE_ID)) return;
    const style = doc.createElement("style");
    style.id = STYLE_ID;
    style.textContent = STYLES;
    doc.head.appendChild(style);
  }, [editor, host]);

  // Measured every frame; an element that is missing now may be rendered in the next one.
  useEffect(() => {
    const win = editor?.Canvas.getWindow();
    if (!selected || !win) {
      setRect(null);
      return;
    }
    let frame = 0;
    const tick = () => {
      const el = selected.getEl();
      setRect((prev) => (el ? keepRect(prev, pageRect(el)) : null));
      frame = win.requestAnimationFrame(tick);
    };
    tick();
    return () => win.cancelAnimationFrame(frame);
  }, [editor, selected]);

  if (!editor || !host || !selected || !rect) return null;

  const press = (property: string) => (e: React.MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
    const win = editor.Canvas.getWindow();
    if (!win) return;
    setDragged(property);
    onDragChange?.(true);
    const el = selected.getEl();
    const own = selected.getStyle()[property];
    const start = spacingStart(own || (el ? win.getComputedStyle(el).getPropertyValue(property) : ""));
    trackDrag(
      win,
      e.nativeEvent,
      ({ dx, dy }) => selected.addStyle({ [property]: spacingValue(start, spacingChange(property, dx, dy)) }),
      () => {
        setDragged(null);
        onDragChange?.(false);
      },
    );
  };

  return createPortal(
    <div className="spacing-controls-layer" style={{ position: "absolute", inset: 0, width: host.scrollWidth, height: host.scrollHeight, pointerEvents: "none", zIndex: 9999 }}>
      {handlesFor({ x: rect.x, y: rect.y, width: rect.width, height: rect.height }).map((h) => (
        <div
          key={h.property}
          className={dragged === h.property ? "sc-handle dragging" : "sc-handle"}
          title={h.title}
          data-property={h.property}
          onMouseDown={press(h.property)}
          style={{
            position: "absolute",
            top: h.top,
            left: h.left,
            width: h.width,
            height: h.height,
            borderRadius: 2,
            background: h.kind === "margin" ? MARGIN_COLOUR : PADDING_COLOUR,
            cursor: h.side === "top" || h.side === "bottom" ? "ns-resize" : "ew-resize",
            zIndex: 100,
            pointerEvents: "auto",
            boxShadow: "0 0 0 0.5px white, 0 1px 2px rgba(0,0,0,0.15)",
          }}
        />
      ))}
    </div>,
    host,
  );
}
