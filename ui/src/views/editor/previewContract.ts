// What the editor view needs of the page preview, and how it reaches the preview's canvas.
import type { ComponentType, Ref } from "react";
import type { ChunkOps } from "./source/chunkOps";
import type { SourceChunk } from "../../editor/chunkTracker";
import type { ShownElement } from "../../editor/editorStore";
import type { DeviceKey, HybridPagePreviewHandle as PreviewHandle } from "../../editor/HybridPagePreview";

// The preview's own handle, device keys and saved-page records.
export type {
  DeviceKey,
  DirtyHtmlPage,
  HybridPagePreviewHandle as PreviewHandle,
} from "../../editor/HybridPagePreview";

export interface PreviewProps {
  selectedFolder: string | null;
  onElementSelect: (id: string, sourceFile: string, html: string, element?: Element) => void;
  onElementEdit: (id: string, html: string, sourceFile: string, text: string) => void;
  onPageShown: (elements: ShownElement[]) => void;
  onPageFailed: () => void;
  onEditorRef: (editor: unknown) => void;
  onZoomChange: (zoom: number) => void;
  onHtmlDirtyChange: (dirty: boolean) => void;
  // Unsaved changes of look on a page built from source files (the next build replaces them).
  onStyleEditChange?: (edited: boolean) => void;
  onDeviceChange: (device: DeviceKey) => void;
  ref?: Ref<PreviewHandle>;
}

// The canvas element that carries an id, reached through the editor the preview reported.
// An id that no element carries is ignored.
export interface CanvasElements {
  replaceContent(id: string, html: string): void;
  markDeleted(id: string): void;
  selectAndReveal(id: string): void;
  contentOf(id: string): { text: string; html: string } | null;
  setRanges(chunks: readonly SourceChunk[]): void;
}

export interface PreviewBinding {
  Preview: ComponentType<PreviewProps>;
  ops: ChunkOps;
  elements(editor: unknown): CanvasElements;
}
