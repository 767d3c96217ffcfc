// What the source pane needs of the source-chunk mapping: the chunk at a caret and the converter
// from a chunk's Markdown to its element's HTML.

export interface SourceChunk {
  id: string;
  start: number;
  end: number;
}

export interface ChunkOps {
  findChunkAt(chunks: readonly SourceChunk[], caret: number): SourceChunk | null;
  isChunkEmpty(chunk: SourceChunk): boolean;
  chunkText(text: string, chunk: SourceChunk): string;
  chunkMarkdownToHtml(markdown: string): string;
}
