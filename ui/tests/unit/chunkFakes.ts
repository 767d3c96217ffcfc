import type { ChunkOps } from "../../src/views/editor/source/chunkOps";

// Simple stand-ins for the mapping rules: ranges shift after an edit and grow over text typed at
// or inside them; the converters wrap and unwrap a paragraph.
export const ops: ChunkOps = {
  trackTypedChange(chunks, _activeId, before, after) {
    let p = 0;
    while (p < before.length && p < after.length && before[p] === after[p]) p++;
    let s = 0;
    while (s < before.length - p && s < after.length - p && before[before.length - 1 - s] === after[after.length - 1 - s]) s++;
    const del = before.length - p - s;
    const delta = after.length - before.length;
    return chunks.map((c) => {
      if (p + del <= c.start && !(del === 0 && p === c.start)) return { ...c, start: c.start + delta, end: c.end + delta };
      if (p <= c.end) return { ...c, end: Math.max(c.start, c.end + delta) };
      return c;
    });
  },
  trackReplacedChunk(chunks, chunk, replacement) {
    const delta = replacement.length - (chunk.end - chunk.start);
    return chunks.map((c) =>
      c.id === chunk.id ? { ...c, end: c.end + delta } : c.start >= chunk.end ? { ...c, start: c.start + delta, end: c.end + delta } : c,
    );
  },
  findChunkAt: (chunks, caret) => chunks.find((c) => c.start <= caret && caret <= c.end) ?? null,
  isChunkEmpty: (c) => c.end <= c.start,
  chunkText: (text, c) => (c.end <= c.start ? "" : text.slice(c.start, c.end)),
  chunkMarkdownToHtml: (md) => `<p>${md}</p>`,
  elementHtmlToMarkdown: (html) => html.replace(/<\/?p>/g, ""),
};

