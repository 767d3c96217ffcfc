// Elements of a rendered page that the service built from one chunk of a source file carry the
// file, the chunk's range and an id. The page's attributes count UTF-16 units of the source
// text; the chunk manifest counts UTF-8 bytes and is converted once, here.
import type { SourceChunk } from "./chunkTracker";

// The parts of a page-editor component the mapping reads.
export interface MappableComponent {
  getAttributes(): Record<string, unknown>;
  getEl(): HTMLElement | undefined | null;
  parent(): MappableComponent | undefined | null;
  components(): { forEach(fn: (c: MappableComponent) => void): void };
}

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
    c.components().forEach(visit);
  };
  visit(root);
  // Array.prototype.sort is stable: equal starts keep their visiting order.
  return found.sort((a, b) => a.start - b.start);
}

// UTF-16 offset of a UTF-8 byte offset into `source`; null when it falls inside a character or
// past the end.
export function utf16OffsetOfByte(source: string, byteOffset: number): number | null {
  if (!Number.isInteger(byteOffset) || byteOffset < 0) return null;
  let bytes = 0;
  let i = 0;
  while (bytes < byteOffset && i < source.length) {
    const cp = source.codePointAt(i)!;
    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    i += cp > 0xffff ? 2 : 1;
  }
  return bytes === byteOffset ? i : null;
}

export interface ManifestChunk {
  file: string;
  start: number;
  end: number;
}

// The manifest's chunks of one file in UTF-16 offsets of its text; a range that would split a
// character is left out, as unmapped.
export function manifestChunksForFile(
  chunks: Record<string, ManifestChunk>,
  sourceFile: string,
  source: string,
): SourceChunk[] {
  const out: SourceChunk[] = [];
  for (const [id, chunk] of Object.entries(chunks)) {
    if (chunk.file !== sourceFile) continue;
    const start = utf16OffsetOfByte(source, chunk.start);
    const end = utf16OffsetOfByte(source, chunk.end);
    if (start === null || end === null) continue;
    out.push({ id, start, end });
  }
  return out.sort((a, b) => a.start - b.start);
}
