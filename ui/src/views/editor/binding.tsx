// The page preview and its source-chunk mapping as the editor view uses them, and the canvas
// elements reached through the editor the preview reports.
import type { Editor } from "grapesjs";
import { HybridPagePreview } from "../../editor/HybridPagePreview";
import { chunkText, findChunkAt, isChunkEmpty } from "../../editor/chunkTracker";
import { markdownToHtml } from "../../editor/markdown";
import { canvasElements } from "../../editor/canvasElements";
import type { PreviewBinding } from "./previewContract";

export const defaultBinding: PreviewBinding = {
  Preview: ({ onElementSelect, onDeviceChange, ...props }) => (
    <HybridPagePreview
      {...props}
      onElementSelect={(id, file, html, element) => onElementSelect(id, file, html, element ?? undefined)}
      onDeviceChange={(device) => {
        if (device === "desktop" || device === "tablet" || device === "mobile") onDeviceChange(device);
      }}
    />
  ),
  ops: {
    findChunkAt,
    isChunkEmpty,
    chunkText,
    chunkMarkdownToHtml: markdownToHtml,
  },
  elements: (editor) => canvasElements(editor as Editor | null),
};
