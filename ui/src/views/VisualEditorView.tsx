// Hosts the page preview until the full editor view (page tree, source pane, toolbar) lands:
// a folder field, zoom and device controls and the unsaved state.
import { useRef, useState } from "react";
import { cacheSitePage, triggerSync } from "../lib/commands";
import { HybridPagePreview, asModelEditor, type DeviceKey, type HybridPagePreviewHandle } from "../editor/HybridPagePreview";
import { ToolbarHost } from "./editor/toolbar/ToolbarHost";
import type { ModelEditor } from "./editor/model";
import { CANVAS_WEIGHTS, loadFontInto } from "./editor/toolbar/fonts";

export function VisualEditorView({ onAuthError }: { onAuthError: (error: unknown) => void }) {
  const preview = useRef<HybridPagePreviewHandle>(null);
  const [folder, setFolder] = useState("");
  const [zoom, setZoom] = useState(100);
  const [device, setDevice] = useState<string>("desktop");
  const [dirty, setDirty] = useState(false);
  const [selected, setSelected] = useState("");
  const [editor, setEditor] = useState<ModelEditor | null>(null);
  // The preview knows the page's own families; the toolbar's typefaces come from their packages.
  const loadFont = (family: string) => {
    preview.current?.loadFont(family);
    const doc = editor?.Canvas.getDocument();
    if (doc) void loadFontInto(doc, family, CANVAS_WEIGHTS);
  };
  // Edited pages go to the native page cache, then a sync pass uploads them.
  const save = async () => {
    const handle = preview.current;
    if (!handle) return;
    const pages = handle.getDirtyHtmlPages();
    const failures: string[] = [];
    for (const page of pages) {
      try {
        await cacheSitePage(page.path, page.html);
      } catch (e) {
        failures.push(`${page.path}: ${String(e)}`);
      }
    }
    if (failures.length > 0) {
      onAuthError(`Failed to cache HTML pages: ${failures.join("; ")}`);
      return;
    }
    handle.markHtmlBuffersSaved(pages.map((p) => p.path));
    try {
      await triggerSync();
    } catch (e) {
      onAuthError(e);
    }
  };
  const button = "rounded-md border border-border px-2 py-1 text-xs text-text-primary";
  return (
    <div className="flex h-screen flex-col">
      <div className="flex items-center gap-2 border-b border-border p-2 text-sm text-text-secondary">
        <label className="flex items-center gap-1">
          Folder
          <input
            aria-label="Folder"
            className="rounded-md border border-border bg-transparent px-2 py-1 text-text-primary"
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
          />
        </label>
        <button type="button" className={button} onClick={() => preview.current?.zoomOut()}>
          Zoom out
        </button>
        <span aria-label="Zoom">{zoom}%</span>
        <button type="button" className={button} onClick={() => preview.current?.zoomIn()}>
          Zoom in
        </button>
        {(["desktop", "tablet", "mobile"] as DeviceKey[]).map((key) => (
          <button
            key={key}
            type="button"
            aria-pressed={device === key}
            className={button}
            onClick={() => preview.current?.setDevice(key)}
          >
            {key[0]!.toUpperCase() + key.slice(1)}
          </button>
        ))}
        <span className="ml-auto" aria-label="Selected element">
          {selected}
        </span>
        <span>{dirty ? "Unsaved changes" : "Saved"}</span>
        <button type="button" className={button} disabled={!dirty} onClick={() => void save()}>
          Save Changes
        </button>
      </div>
      <div className="relative min-h-0 flex-1">
        <HybridPagePreview
          ref={preview}
          selectedFolder={folder.trim() === "" ? null : folder.trim()}
          onZoomChange={setZoom}
          onDeviceChange={setDevice}
          onHtmlDirtyChange={setDirty}
          onElementSelect={(id, file) => setSelected(file ? `${id} (${file})` : id)}
          onEditorRef={(e) => setEditor(e ? asModelEditor(e) : null)}
        />
        <ToolbarHost editor={editor} pageOptions={[{ value: "/", label: "Home" }]} loadFont={loadFont} />
      </div>
    </div>
  );
}
