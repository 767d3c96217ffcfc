// Elements of a rendered page that the service built from one chunk of a source file carry the
// file, the chunk's range and an id. The page's attributes count UTF-16 units of the source
// text; the chunk manifest counts UTF-8 bytes and is converted once, here.
import type { MappableComponent } from "../canvas/model";
import type { SourceChunk } from "./chunkTracker";

export interface MappedElement {
  id: string;
  sourceFile: string;
  element: HTMLElement;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

export function findMappedElement(component: MappableComponent | null | undefined): MappedElement | null {
  for (let c = component; c; c = c.parent()) {
    const el = c.getEl();
    if (!el || typeof el.getAttribute !== "function") continue;
    const attrs = c.getAttributes();
    const file = text(attrs["data-source-file"]) || (el.getAttribute("data-source-file") ?? "");
    const start = text(attrs["data-source-start"]) || (el.getAttribute("data-source-start") ?? "");
    if (file === "" || start === "") continue;
    const id = text(attrs["id"]) || el.id;
    if (id !== "") return { id, sourceFile: file, element: el };
  }
  return null;
}

export function collectChunks(root: MappableComponent, sourceFile: string): SourceChunk[] {
  const found: SourceChunk[] = [];
  const visit = (c: MappableComponent) => {
    const attrs = c.getAttributes();
    if (text(attrs["data-source-file"]) === sourceFile && text(attrs["data-source-start"]) !== "") {
      const id = text(attrs["id"]) || (c.getEl()?.id ?? "");
      if (id !== "") {
        const endText = text(attrs["data-source-end"]);
        found.push({
          id,
          start: parseInt(text(attrs["data-source-start"]), 10),
          end: endText === "" ? 0 : parseInt(endText, 10),
        });
      }
    }
    c.components().models.forEach(visit);
  };
  visit(root);
  // Array.prototype.sort is stable: equal starts keep their visiting order.
  return found.sort((a, b) => a.start - b.start);
}
