// The page preview and its source-chunk mapping as the editor view uses them, and the canvas
// elements reached through the canvas the preview reports.
import { HybridPagePreview } from "../../editor/HybridPagePreview";
import { chunkText, findChunkAt, isChunkEmpty } from "../../editor/chunkTracker";
import { markdownToHtml } from "../../editor/markdown";
import type { PreviewBinding } from "./previewContract";

const NO_ELEMENTS = {
  replaceContent() {},
  restoreContent() {},
  restoreBlocks() {},
  keepContent() {},
  settled: () => Promise.resolve(),
  markDeleted() {},
  selectAndReveal() {},
  contentOf: () => null,
  setRanges() {},
};

export const defaultBinding: PreviewBinding = {
  Preview: HybridPagePreview,
  ops: {
    findChunkAt,
    isChunkEmpty,
    chunkText,
    chunkMarkdownToHtml: markdownToHtml,
  },
  elements: (canvas) => canvas?.elements() ?? NO_ELEMENTS,
};
