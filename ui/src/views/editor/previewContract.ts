// What the editor view needs of the page preview, and how it reaches the preview's canvas.
import type { ComponentType, Ref } from "react";
import type { ModelComponent } from "../../canvas/model";
import type { CanvasElements, PageCanvas } from "../../canvas/pageCanvas";
import type { ChunkOps } from "./source/chunkOps";
import type { EditorStore, ShownElement } from "../../editor/editorStore";
import type { HybridPagePreviewHandle as PreviewHandle } from "../../editor/HybridPagePreview";

// The preview's own handle and saved-page records.
export type { DirtyHtmlPage, HybridPagePreviewHandle as PreviewHandle } from "../../editor/HybridPagePreview";
export type { CanvasElements } from "../../canvas/pageCanvas";
export type { DeviceKey } from "../../editor/editorStore";

export interface PreviewProps {
  // The preview shows the store's zoom and device, and the pages as their records hold them.
  store: EditorStore;
  selectedFolder: string | null;
  onElementSelect: (id: string, sourceFile: string, html: string, component: ModelComponent) => void;
  onElementDeselect: () => void;
  onElementEdit: (id: string, html: string, sourceFile: string, text: string) => void;
  onPageShown: (elements: ShownElement[]) => void;
  onPageFailed: () => void;
  onCanvasRef: (canvas: PageCanvas | null) => void;
  ref?: Ref<PreviewHandle>;
}

export interface PreviewBinding {
  Preview: ComponentType<PreviewProps>;
  ops: ChunkOps;
  elements(canvas: PageCanvas | null): CanvasElements;
}
