// The editor's right pane: the Markdown source of the selected element. Its text and chunk
// ranges live in the editor store, so canvas edits and typing here change one copy, and the
// edits outlive the pane until the editor saves or resets them.
import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import { FileText, Loader2 } from "lucide-react";
import { readLocalSourceFile } from "../../../lib/commands";
import { isBinaryFileError, userMessage } from "../../../lib/userMessages";
import { cn } from "../../../lib/utils";
import { computeSourceEdit } from "../../../editor/chunkTracker";
import { useEditorStore, type EditorStore } from "../../../editor/editorStore";
import { fileOffset, lineEndOf, shownOffset, viewText } from "../../../editor/sourceText";
import type { ChunkOps, SourceChunk } from "./chunkOps";

export interface SourceEditorHandle {
  // Drops every edited source (the store's files) and reads the shown file again.
  resetFileBuffers(): void;
  // Shows the file again as the store now holds it: read afresh when the store let it go.
  reload(): void;
}

export interface SourceEditorProps {
  elementId: string | null;
  sourceFile: string | null;
  // Holds the files' texts and chunk ranges; the pane shows and edits them there.
  store: EditorStore;
  // The chunks of a file on the page shown, taken when the store first reads the file.
  getChunksForFile: (path: string) => SourceChunk[];
  ops: ChunkOps;
  onSourceChange?: (elementId: string, html: string) => void;
  onChunkDeleted?: (elementId: string) => void;
  onActiveChunkChange?: (elementId: string) => void;
  // The text shows but takes no typing (its page waits to be built again from it).
  readOnly?: boolean;
  ref?: Ref<SourceEditorHandle>;
}

type PaneState =
  | { kind: "empty" }
  | { kind: "loading"; file: string }
  | { kind: "ready"; file: string }
  | { kind: "error"; message: string };

const LINE_HEIGHT = 20;

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export function SourceEditor(props: SourceEditorProps) {
  const { ops, store } = props;
  const [state, setStateValue] = useState<PaneState>({ kind: "empty" });
  const stateRef = useRef<PaneState>(state);
  // The active chunk: chosen by a selection or by the caret, read by every change.
  const activeRef = useRef<string | null>(null);
  // The same, for drawing: the active chunk is highlighted behind the text.
  const [activeId, setActiveId] = useState<string | null>(null);
  const setActive = useCallback((id: string | null) => {
    activeRef.current = id;
    setActiveId(id);
  }, []);
  const backdrop = useRef<HTMLDivElement>(null);
  const loadedFile = useRef<string | null>(null);
  const [reloads, setReloads] = useState(0);
  const area = useRef<HTMLTextAreaElement>(null);

  // Callers read the newest props and state without re-running effects.
  const propsRef = useRef(props);
  propsRef.current = props;

  const setState = useCallback((next: PaneState) => {
    stateRef.current = next;
    setStateValue(next);
  }, []);

  const readyFile = state.kind === "ready" ? state.file : null;
  const entry = useEditorStore(store, (s) => (readyFile === null ? undefined : s.file(readyFile)));

  useImperativeHandle(props.ref, () => ({
    resetFileBuffers() {
      store.reset();
      loadedFile.current = null;
      setReloads((n) => n + 1);
    },
    reload() {
      loadedFile.current = null;
      setReloads((n) => n + 1);
    },
  }));

  // The load rule: a file the store holds shows at once (with its edits and ranges), any
  // other is read from disk first.
  const file = props.sourceFile || null;
  useEffect(() => {
    if (!file) {
      setState({ kind: "empty" });
      loadedFile.current = null;
      return;
    }
    if (file === loadedFile.current && stateRef.current.kind === "ready" && store.file(file)) return;
    loadedFile.current = file;
    const activeId = propsRef.current.elementId;
    if (store.file(file)) {
      setActive(activeId);
      setState({ kind: "ready", file });
      return;
    }
    setState({ kind: "loading", file });
    store.load(file, readLocalSourceFile, () => propsRef.current.getChunksForFile(file)).then(
      () => {
        // A read for a file the user has left behind is dropped.
        if (loadedFile.current !== file || stateRef.current.kind !== "loading") return;
        setActive(activeId);
        setState({ kind: "ready", file });
      },
      (error: unknown) => {
        if (loadedFile.current !== file || stateRef.current.kind !== "loading") return;
        loadedFile.current = null;
        console.error("Reading the source file failed:", error);
        setState({
          kind: "error",
          message: isBinaryFileError(error)
            ? "This file is not text, so it cannot be edited here."
            : userMessage(error, "open-file"),
        });
      },
    );
  }, [file, reloads, store, setState, setActive]);

  // The active chunk follows a selection made elsewhere when the element has a chunk here.
  const ready = state.kind === "ready";
  const [revealed, setRevealed] = useState(0);
  useEffect(() => {
    const s = stateRef.current;
    const id = props.elementId;
    if (s.kind !== "ready" || !id || id === activeRef.current) return;
    if (store.file(s.file)?.chunks.some((c) => c.id === id)) {
      setActive(id);
      setRevealed((n) => n + 1);
    }
  }, [props.elementId, ready, store, setActive]);

  // A chunk made active by a selection, or by opening the file, is scrolled into view: its
  // first line shows as the fifth. Keyboard focus and the caret stay where the user has them,
  // so text typed into the canvas stays in the canvas.
  useEffect(() => {
    const s = stateRef.current;
    const id = activeRef.current;
    const el = area.current;
    if (s.kind !== "ready" || !id || !el) return;
    const f = store.file(s.file);
    const chunk = f?.chunks.find((c) => c.id === id);
    if (!f || !chunk || ops.isChunkEmpty(chunk)) return;
    const line = f.text.slice(0, chunk.start).split("\n").length;
    el.scrollTop = Math.max(0, (line - 5) * LINE_HEIGHT);
  }, [revealed, readyFile, store, ops]);

  // The user's caret picks the active chunk; the caret itself stays where it was put.
  const onCaretMove = () => {
    const s = stateRef.current;
    const el = area.current;
    if (s.kind !== "ready" || !el) return;
    const f = store.file(s.file);
    if (!f) return;
    const chunk = ops.findChunkAt(f.chunks, fileOffset(f.text, el.selectionStart));
    if (!chunk || chunk.id === activeRef.current) return;
    setActive(chunk.id);
    propsRef.current.onActiveChunkChange?.(chunk.id);
  };

  // The control shows LF line ends; the change is made on the file's own text.
  const onType = (shown: string) => {
    const s = stateRef.current;
    if (s.kind !== "ready" || propsRef.current.readOnly) return;
    const f = store.file(s.file);
    if (!f) return;
    const edit = computeSourceEdit(viewText(f.text), shown);
    if (edit.deleteCount === 0 && edit.insertCount === 0) return;
    const start = fileOffset(f.text, edit.position);
    const end = fileOffset(f.text, edit.position + edit.deleteCount);
    const typed = shown.slice(edit.position, edit.position + edit.insertCount).replace(/\n/g, lineEndOf(f.text));
    const activeId = activeRef.current;
    const next = store.edit(s.file, start, end, typed, { typed: true, activeId });
    if (!next) return;
    const active = next.chunks.find((c) => c.id === activeId);
    if (!active || !activeId) return;
    if (ops.isChunkEmpty(active)) {
      propsRef.current.onChunkDeleted?.(activeId);
      return;
    }
    const markdown = ops.chunkText(next.text, active);
    if (markdown) propsRef.current.onSourceChange?.(activeId, ops.chunkMarkdownToHtml(markdown));
  };

  if (state.kind === "empty" || state.kind === "error") {
    const failed = state.kind === "error";
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center">
        <FileText className={cn("h-8 w-8", failed ? "text-destructive" : "text-text-muted")} />
        <p className="text-sm text-text-secondary">
          {failed ? state.message : "Click an element to edit its source"}
        </p>
      </div>
    );
  }
  // A file the store let go (a reset, a change on disk) shows as loading until it is read again.
  if (state.kind === "loading" || !entry) {
    return (
      <div className="flex h-full items-center justify-center" role="status" aria-label="Loading">
        <Loader2 className="h-6 w-6 animate-spin text-text-muted" />
      </div>
    );
  }
  const modified = entry.text !== entry.original;
  const chunkCount = entry.chunks.filter((c) => !ops.isChunkEmpty(c)).length;
  const shown = viewText(entry.text);
  const active = entry.chunks.find((c) => c.id === activeId && !ops.isChunkEmpty(c));
  const mark = active ? [shownOffset(entry.text, active.start), shownOffset(entry.text, active.end)] : null;
  // The backdrop lays the text out exactly as the text area does (font, padding, wrapping,
  // scroll bar), with the text itself invisible: only the active chunk's mark shows.
  const layout =
    "p-4 pt-9 font-mono text-[13px] leading-5 whitespace-pre-wrap break-words overflow-y-scroll [font-variant-ligatures:none] [font-feature-settings:'liga'_0,'calt'_0]";
  return (
    <div className="relative flex h-full flex-col">
      <span className="absolute top-2 right-3 rounded bg-surface-deep px-2 py-0.5 text-[10px] font-semibold tracking-wide text-text-secondary uppercase">
        {lastSegment(state.file)}
      </span>
      <div className="relative min-h-0 flex-1">
        <div ref={backdrop} aria-hidden className={cn("absolute inset-0 text-transparent", layout)}>
          {mark ? (
            <>
              {shown.slice(0, mark[0])}
              <mark data-testid="active-chunk" className="rounded-sm bg-accent/15 text-transparent">
                {shown.slice(mark[0], mark[1])}
              </mark>
              {shown.slice(mark[1])}
            </>
          ) : (
            shown
          )}
          {/* A last empty line still takes its height, as in the text area. */}
          {"\n"}
        </div>
        <textarea
          ref={area}
          aria-label="Markdown source"
          value={shown}
          readOnly={props.readOnly}
          spellCheck={false}
          placeholder="Start typing..."
          onChange={(e) => onType(e.target.value)}
          onSelect={onCaretMove}
          onKeyUp={onCaretMove}
          onClick={onCaretMove}
          onScroll={(e) => {
            if (backdrop.current) backdrop.current.scrollTop = e.currentTarget.scrollTop;
          }}
          className={cn("relative block h-full w-full resize-none bg-transparent text-text-primary outline-none", layout)}
        />
      </div>
      <div className="flex items-center gap-3 border-t border-border px-3 py-1.5 text-[11px] text-text-muted">
        <span>{chunkCount} Chunks</span>
        {modified && <span className="animate-pulse text-warning">Unsaved Edits</span>}
        <span className="ml-auto">Markdown Source</span>
      </div>
    </div>
  );
}
