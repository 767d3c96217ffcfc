import type { ChunkOps } from "../../src/views/editor/source/chunkOps";

// Simple stand-ins for the mapping rules: the chunk at a caret, and a converter that wraps a
// paragraph.
export const ops: ChunkOps = {
  findChunkAt: (chunks, caret) => chunks.find((c) => c.start <= caret && caret <= c.end) ?? null,
  isChunkEmpty: (c) => c.end <= c.start,
  chunkText: (text, c) => (c.end <= c.start ? "" : text.slice(c.start, c.end)),
  chunkMarkdownToHtml: (md) => `<p>${md}</p>`,
};
