// Source chunks as the source pane tracks them while its text is edited. Offsets count UTF-16
// code units of the source text, as the text control does. Every function returns a new list.

export interface SourceChunk {
  id: string;
  start: number;
  end: number;
}

export interface SourceEdit {
  position: number;
  deleteCount: number;
  insertCount: number;
}

export function isChunkEmpty(chunk: SourceChunk): boolean {
  return chunk.end <= chunk.start;
}

export function chunkText(text: string, chunk: SourceChunk): string {
  if (isChunkEmpty(chunk)) return "";
  return text.slice(Math.min(chunk.start, text.length), Math.min(chunk.end, text.length));
}

export function computeSourceEdit(oldText: string, newText: string): SourceEdit {
  const a = oldText.length;
  const b = newText.length;
  const shorter = Math.min(a, b);
  let p = 0;
  while (p < shorter && oldText.charCodeAt(p) === newText.charCodeAt(p)) p++;
  let s = 0;
  while (s < shorter - p && oldText.charCodeAt(a - 1 - s) === newText.charCodeAt(b - 1 - s)) s++;
  return { position: p, deleteCount: a - p - s, insertCount: b - p - s };
}

export function applyEditToChunks(chunks: readonly SourceChunk[], edit: SourceEdit): SourceChunk[] {
  const { position, deleteCount, insertCount } = edit;
  const delta = insertCount - deleteCount;
  const editEnd = position + deleteCount;
  return chunks.map((chunk) => {
    const { start, end } = chunk;
    if (end <= position) return { ...chunk };
    if (start > editEnd) return { ...chunk, start: start + delta, end: end + delta };
    if (start <= position && editEnd <= end) return { ...chunk, end: end + delta };
    if (position < start && editEnd <= end) return { ...chunk, start: position + insertCount, end: end + delta };
    if (start <= position && position < end && editEnd > end) return { ...chunk, end: position + insertCount };
    if (position <= start && editEnd >= end) {
      return { ...chunk, start: position + insertCount, end: position + insertCount };
    }
    // Only an offset that is not a number gets here.
    console.warn("[ChunkTracker] Unhandled case:", { chunk, edit });
    return { ...chunk, start: Math.max(0, start + delta), end: Math.max(0, end + delta) };
  });
}

export function growEdgeChunks(chunks: readonly SourceChunk[], edit: SourceEdit): SourceChunk[] {
  const out = chunks.map((c) => ({ ...c }));
  if (out.length === 0 || edit.insertCount <= 0) return out;
  let first = 0;
  let last = 0;
  out.forEach((c, i) => {
    if (c.start < out[first]!.start) first = i;
    if (c.start >= out[last]!.start) last = i;
  });
  const head = out[first]!;
  if (edit.position < head.start) head.start = edit.position;
  const tail = out[last]!;
  if (edit.position >= tail.end) tail.end = edit.position + edit.insertCount;
  return out;
}

export function growActiveChunk(
  chunks: readonly SourceChunk[],
  activeId: string | null,
  edit: SourceEdit,
  activeEndBefore: number,
): SourceChunk[] {
  const out = chunks.map((c) => ({ ...c }));
  if (activeId === null || edit.insertCount <= 0 || edit.position !== activeEndBefore) return out;
  const active = out.find((c) => c.id === activeId);
  if (!active || isChunkEmpty(active)) return out;
  const newEnd = edit.position + edit.insertCount;
  for (const c of out) {
    if (c === active) c.end = newEnd;
    else if (c.start === edit.position) c.start = newEnd;
  }
  return out;
}

export function findChunkAt(chunks: readonly SourceChunk[], caret: number): SourceChunk | null {
  return chunks.find((c) => c.start <= caret && caret <= c.end) ?? null;
}

// One change of the source pane's text: carry the ranges, then let typed text join its chunk.
export function trackTypedChange(
  chunks: readonly SourceChunk[],
  activeId: string | null,
  before: string,
  after: string,
): SourceChunk[] {
  const activeEnd = chunks.find((c) => c.id === activeId)?.end ?? -1;
  const edit = computeSourceEdit(before, after);
  return growActiveChunk(growEdgeChunks(applyEditToChunks(chunks, edit), edit), activeId, edit, activeEnd);
}

// The preview reported new content for a chunk: its whole text was replaced by `replacement`.
export function trackReplacedChunk(
  chunks: readonly SourceChunk[],
  chunk: SourceChunk,
  replacement: string,
): SourceChunk[] {
  return applyEditToChunks(chunks, {
    position: chunk.start,
    deleteCount: chunk.end - chunk.start,
    insertCount: replacement.length,
  });
}
