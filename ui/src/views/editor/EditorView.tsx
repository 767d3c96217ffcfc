// The visual editor: page tree, page preview with its control bar, and the Markdown source pane.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  AlertCircle,
  FileText,
  Folder,
  Loader2,
  Minus,
  Monitor,
  PanelLeftClose,
  PanelRightClose,
  Plus,
  RefreshCw,
  Smartphone,
  Tablet,
} from "lucide-react";
import { Button } from "../../components/ui/button";
import {
  cacheSitePage,
  getManifest,
  readLocalSourceFile,
  triggerSync,
  writeLocalSourceFile,
  type FileInfo,
} from "../../lib/commands";
import { userMessage } from "../../lib/userMessages";
import { cn } from "../../lib/utils";
import { defaultBinding } from "./binding";
import type { DeviceKey, PreviewBinding, PreviewHandle } from "./previewContract";
import { SourceEditor, type SourceEditorHandle, type VisualEdit } from "./source/SourceEditor";
import { useFileTree } from "./tree/fileTree";
import { PageTreePanel, treePanelInputs } from "./tree/PageTreePanel";
import { useProjectStructure } from "./tree/useProjectStructure";
import type { ModelEditor } from "./model";
import { pageOptions } from "./pageOptions";
import { CANVAS_WEIGHTS, loadFontInto } from "./toolbar/fonts";
import { ToolbarHost } from "./toolbar/ToolbarHost";

const ZOOM_MIN = 25;
const ZOOM_MAX = 200;
const ZOOM_STEP = 10;
const NARROW_WINDOW = 1024;

const DEVICES: { key: DeviceKey; icon: typeof Monitor }[] = [
  { key: "desktop", icon: Monitor },
  { key: "tablet", icon: Tablet },
  { key: "mobile", icon: Smartphone },
];

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1) || path;

export interface EditorViewProps {
  onAuthError: (error: unknown) => void;
  binding?: PreviewBinding;
}

// Writes the source pane's edited files into the project folder. A file changed on disk since
// the pane read it is left alone (its edits stay unsaved), so no edit made elsewhere is lost.
// Resolves with one text per file not written.
async function saveSources(source: SourceEditorHandle | null): Promise<string[]> {
  if (!source) return [];
  const failures: string[] = [];
  const saved: { file: string; content: string }[] = [];
  for (const edit of source.modifiedFiles()) {
    try {
      if ((await readLocalSourceFile(edit.file)) !== edit.originalContent) {
        failures.push(`${edit.file}: changed on disk since it was opened`);
        continue;
      }
      await writeLocalSourceFile(edit.file, edit.content);
      saved.push({ file: edit.file, content: edit.content });
    } catch (e) {
      failures.push(`${edit.file}: ${String(e)}`);
    }
  }
  source.markFilesSaved(saved);
  return failures;
}

// Saves every dirty page into the page cache and the edited sources into their files, then
// starts a sync pass. Resolves with the text to show when something failed, or null.
async function savePages(
  preview: PreviewHandle,
  source: SourceEditorHandle | null,
  onAuthError: (error: unknown) => void,
  setUnsaved: (dirty: boolean) => void,
): Promise<string | null> {
  const pages = preview.getDirtyHtmlPages();
  const failures: string[] = [];
  for (const page of pages) {
    try {
      await cacheSitePage(page.path, page.html);
    } catch (e) {
      failures.push(`${page.path}: ${String(e)}`);
    }
  }
  if (failures.length > 0) {
    const text = `Failed to cache HTML pages: ${failures.join("; ")}`;
    onAuthError(text);
    return text;
  }
  preview.markHtmlBuffersSaved(pages.map((p) => p.path));
  const sourceFailures = await saveSources(source);
  if (sourceFailures.length > 0) {
    const text = `Failed to save source files: ${sourceFailures.join("; ")}`;
    onAuthError(text);
    return text;
  }
  setUnsaved(preview.getDirtyHtmlPages().length > 0);
  try {
    await triggerSync();
  } catch (e) {
    onAuthError(e);
    return String(e);
  }
  return null;
}

export function EditorView({ onAuthError, binding = defaultBinding }: EditorViewProps) {
  const { Preview, ops } = binding;
  const [files, setFiles] = useState<FileInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [elementId, setElementId] = useState<string | null>(null);
  const [sourceFile, setSourceFile] = useState<string | null>(null);
  const [elementHtml, setElementHtml] = useState<string | null>(null);
  const [visualEdit, setVisualEdit] = useState<VisualEdit | null>(null);
  const [editor, setEditor] = useState<unknown>(null);
  const [zoom, setZoom] = useState(100);
  const [device, setDevice] = useState<DeviceKey>("desktop");
  const [panesOpen] = useState(() => window.innerWidth >= NARROW_WINDOW);
  const [leftOpen, setLeftOpen] = useState(panesOpen);
  const [rightOpen, setRightOpen] = useState(panesOpen);
  const [unsaved, setUnsaved] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const preview = useRef<PreviewHandle>(null);
  const source = useRef<SourceEditorHandle>(null);

  const fileTree = useFileTree(files);
  const linkTargets = useMemo(() => pageOptions(files), [files]);
  const structure = useProjectStructure();

  const readFiles = useCallback(async () => {
    setLoading(true);
    setError(null);
    // The preview and its buffers are built anew after the read.
    setUnsaved(false);
    try {
      setFiles(await getManifest());
    } catch (e) {
      console.error("Reading the site's files failed:", e);
      setError(userMessage(e, "open-page"));
      onAuthError(e);
    }
    setLoading(false);
  }, [onAuthError]);

  useEffect(() => {
    void readFiles();
  }, [readFiles]);

  const elements = useMemo(() => binding.elements(editor), [binding, editor]);

  const onSave = async () => {
    if (!preview.current) return;
    setSaveError(await savePages(preview.current, source.current, onAuthError, setUnsaved));
  };

  const onReset = () => {
    setSaveError(null);
    preview.current?.resetHtmlBuffers();
    source.current?.resetFileBuffers();
  };

  const onZoomIn = () => {
    setZoom((z) => Math.min(z + ZOOM_STEP, ZOOM_MAX));
    preview.current?.zoomIn();
  };
  const onZoomOut = () => {
    setZoom((z) => Math.max(z - ZOOM_STEP, ZOOM_MIN));
    preview.current?.zoomOut();
  };

  if (loading) {
    return (
      <div className="flex h-screen items-center justify-center" role="status" aria-label="Loading">
        <Loader2 className="h-8 w-8 animate-spin text-accent" />
      </div>
    );
  }
  if (error !== null) {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-3 p-8 text-center">
        <AlertCircle className="h-10 w-10 text-destructive" />
        <h2 className="text-lg font-semibold text-text-primary">Something went wrong</h2>
        <p className="text-sm text-text-secondary">{error}</p>
        <Button variant="raised" onClick={() => void readFiles()}>
          Try Again
        </Button>
      </div>
    );
  }

  const folder = fileTree.selectedFolder;
  const folderLabel = folder ? lastSegment(folder) : "Homepage";

  return (
    <div className="flex h-screen overflow-hidden">
      {leftOpen ? (
        <aside className="group/pane relative flex w-64 shrink-0 flex-col border-r border-border bg-surface-panel">
          <div className="flex h-11 items-center px-3">
            <h2 className="text-xs font-semibold tracking-wider text-text-secondary uppercase">Pages</h2>
            <CollapseButton
              className="ml-auto opacity-0 group-hover/pane:opacity-100"
              onClick={() => setLeftOpen(false)}
            >
              <PanelLeftClose className="h-4 w-4" />
            </CollapseButton>
          </div>
          <div className="flex-1 overflow-y-auto">
            <PageTreePanel
              {...treePanelInputs(fileTree, structure)}
              selectedFile={sourceFile}
              onSelectFile={(path) => {
                setSourceFile(path);
                setElementId(null);
                setElementHtml(null);
                setRightOpen(true);
              }}
            />
          </div>
        </aside>
      ) : (
        <Strip
          icon={<Folder className="h-4 w-4" />}
          label={folderLabel}
          title={folder ? `Show ${folder}` : "Show Homepage"}
          onClick={() => setLeftOpen(true)}
        />
      )}

      <section className="relative min-w-0 flex-1 bg-surface-canvas">
        <Preview
          ref={preview}
          selectedFolder={fileTree.selectedFolder}
          onElementSelect={(id, file, html) => {
            setElementId(id);
            setSourceFile(file);
            setElementHtml(html);
          }}
          onElementEdit={(id, html) => {
            setElementHtml(html);
            setVisualEdit({ elementId: id, html });
          }}
          onEditorRef={(next) => setEditor(next ?? null)}
          onZoomChange={setZoom}
          onHtmlDirtyChange={setUnsaved}
          onDeviceChange={setDevice}
        />
        <ToolbarHost
          editor={editor as ModelEditor | null}
          pageOptions={linkTargets}
          loadFont={(family) => {
            // The page's own families come from the preview; the toolbar's from their packages.
            preview.current?.loadFont(family);
            const doc = (editor as ModelEditor | null)?.Canvas.getDocument();
            if (doc) void loadFontInto(doc, family, CANVAS_WEIGHTS);
          }}
        />
        {/* Held within the canvas's width: in a narrow canvas the buttons wrap instead of
            spilling over the page tree. Only the controls themselves take clicks. */}
        <div className="pointer-events-none absolute top-3 right-3 left-3 z-10 flex flex-col items-end gap-2">
          <div className="flex flex-wrap-reverse items-center justify-end gap-2 [&>*]:pointer-events-auto">
            {unsaved && (
              <>
                <Button variant="secondary" size="sm" onClick={onReset}>
                  Reset
                </Button>
                <Button variant="gold" size="sm" onClick={() => void onSave()}>
                  Save Changes
                </Button>
              </>
            )}
            <div className="flex items-center gap-0.5 rounded-full bg-surface-float px-2 py-1 shadow-md">
              {DEVICES.map(({ key, icon: Icon }) => {
                const label = `${key[0]!.toUpperCase()}${key.slice(1)} view`;
                return (
                  <ControlButton
                    key={key}
                    label={label}
                    pressed={device === key}
                    onClick={() => preview.current?.setDevice(key)}
                  >
                    <Icon className="h-4 w-4" />
                  </ControlButton>
                );
              })}
              <Divider />
              <ControlButton label="Zoom out" disabled={zoom <= ZOOM_MIN} onClick={onZoomOut}>
                <Minus className="h-4 w-4" />
              </ControlButton>
              <span className="w-11 text-center text-xs text-text-secondary tabular-nums">{zoom}%</span>
              <ControlButton label="Zoom in" disabled={zoom >= ZOOM_MAX} onClick={onZoomIn}>
                <Plus className="h-4 w-4" />
              </ControlButton>
              <Divider />
              <ControlButton label="Reload" onClick={() => void readFiles()}>
                <RefreshCw className="h-4 w-4" />
              </ControlButton>
            </div>
          </div>
          {saveError && (
            <div
              role="alert"
              className="pointer-events-auto max-w-sm rounded-lg bg-destructive/10 px-3 py-2 text-xs text-destructive"
            >
              {saveError}
            </div>
          )}
        </div>
      </section>

      {rightOpen ? (
        <aside className="relative flex w-80 shrink-0 flex-col border-l border-border bg-surface-panel">
          <CollapseButton className="absolute top-2 left-2 z-10" onClick={() => setRightOpen(false)}>
            <PanelRightClose className="h-4 w-4" />
          </CollapseButton>
          <SourceEditor
            ref={source}
            ops={ops}
            elementId={elementId}
            sourceFile={sourceFile}
            htmlContent={elementHtml}
            visualEdit={visualEdit}
            getChunksForFile={(path) => preview.current?.getChunksForSourceFile(path) ?? []}
            onSourceChange={elements.replaceContent}
            onChunkDeleted={elements.markDeleted}
            onActiveChunkChange={(id) => {
              if (!id) return;
              setElementId(id);
              elements.selectAndReveal(id);
            }}
            onVisualEditProcessed={() => setVisualEdit(null)}
          />
        </aside>
      ) : (
        <Strip
          icon={<FileText className="h-4 w-4" />}
          label={sourceFile ? lastSegment(sourceFile) : ""}
          title={sourceFile ? `Show ${sourceFile}` : "No file selected"}
          disabled={!sourceFile}
          onClick={() => setRightOpen(true)}
        />
      )}
    </div>
  );
}

function Strip(props: {
  icon: React.ReactNode;
  label: string;
  title: string;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      title={props.title}
      aria-label={props.title}
      disabled={props.disabled}
      onClick={props.onClick}
      className="flex w-9 shrink-0 flex-col items-center gap-2 border-border bg-surface-panel py-3 text-text-secondary hover:bg-surface-warm disabled:opacity-50"
    >
      {props.icon}
      <span className="text-xs [writing-mode:vertical-rl]">{props.label}</span>
    </button>
  );
}

function ControlButton(props: {
  label: string;
  pressed?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: React.ReactNode;
}) {
  return (
    <button
      type="button"
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.pressed}
      disabled={props.disabled}
      onClick={props.onClick}
      className={cn(
        "rounded-full p-1.5 text-text-secondary hover:bg-surface-warm disabled:opacity-40",
        props.pressed && "bg-accent/20 text-accent",
      )}
    >
      {props.children}
    </button>
  );
}

function CollapseButton(props: {
  className: string;
  onClick: () => void;
  children: React.ReactNode;
}) {
  return (
    <button
      type="button"
      title="Collapse panel"
      aria-label="Collapse panel"
      onClick={props.onClick}
      className={cn("rounded p-1 hover:bg-surface-warm", props.className)}
    >
      {props.children}
    </button>
  );
}

function Divider() {
  return <span aria-hidden className="mx-1 h-4 w-px bg-border" />;
}
