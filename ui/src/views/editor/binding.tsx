// The preview the view shows until the page preview is wired in: an empty canvas with no chunks,
// so the source pane only ever sees empty chunk lists.
import type { CanvasElements, PreviewBinding, PreviewProps } from "./previewContract";

function PendingPreview(_props: PreviewProps) {
  return (
    <div className="flex h-full items-center justify-center text-sm text-text-muted">
      Page preview
    </div>
  );
}

const noElements: CanvasElements = {
  replaceContent() {},
  markDeleted() {},
  selectAndReveal() {},
};

export const defaultBinding: PreviewBinding = {
  Preview: PendingPreview,
  ops: {
    trackTypedChange: (chunks) => [...chunks],
    trackReplacedChunk: (chunks) => [...chunks],
    findChunkAt: () => null,
    isChunkEmpty: (chunk) => chunk.end <= chunk.start,
    chunkText: () => "",
    chunkMarkdownToHtml: () => "",
    elementHtmlToMarkdown: () => "",
  },
  elements: () => noElements,
};
