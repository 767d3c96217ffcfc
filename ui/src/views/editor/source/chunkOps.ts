// What the source pane needs of the source-chunk mapping: chunk ranges carried over edits and the
// converters between a chunk's Markdown and its element's HTML.

export interface SourceChunk {
  id: string;
  start: number;
  end: number;
}

export interface ChunkOps {
  // One typed change from `before` to `after`, with the active chunk growing over typed text.
  trackTypedChange(
    chunks: readonly SourceChunk[],
    activeId: string | null,
    before: string,
    after: string,
  ): SourceChunk[];
  // The whole text of `chunk` was replaced by `replacement`.
  trackReplacedChunk(
    chunks: readonly SourceChunk[],
    chunk: SourceChunk,
    replacement: string,
  ): SourceChunk[];
  findChunkAt(chunks: readonly SourceChunk[], caret: number): SourceChunk | null;
  isChunkEmpty(chunk: SourceChunk): boolean;
  chunkText(text: string, chunk: SourceChunk): string;
  chunkMarkdownToHtml(markdown: string): string;
  elementHtmlToMarkdown(html: string): string;
}
