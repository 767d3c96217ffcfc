// The editor's right pane: the Markdown source of the selected element, kept in step with the
// preview in both directions. Edits live in memory until the editor saves them (modifiedFiles,
// markFilesSaved).
import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import { FileText, Loader2 } from "lucide-react";
import { readLocalSourceFile } from "../../../lib/commands";
import { isBinaryFileError, userMessage } from "../../../lib/userMessages";
import { cn } from "../../../lib/utils";
import type { ChunkOps, SourceChunk } from "./chunkOps";

export interface VisualEdit {
  elementId: string;
  html: string;
}

export interface ModifiedFile {
  file: string;
  content: string;
  // The text as it was read: what the file must still hold for the edits to be written.
  originalContent: string;
}

export interface SourceEditorHandle {
  resetFileBuffers(): void;
  modifiedFiles(): ModifiedFile[];
  // The files now hold these texts: they become each buffer's original.
  markFilesSaved(saved: { file: string; content: string }[]): void;
}

export interface SourceEditorProps {
  elementId: string | null;
  sourceFile: string | null;
  getChunksForFile: (path: string) => SourceChunk[];
  htmlContent: string | null;
  visualEdit: VisualEdit | null;
  ops: ChunkOps;
  onSourceChange?: (elementId: string, html: string) => void;
  onChunkDeleted?: (elementId: string) => void;
  onActiveChunkChange?: (elementId: string) => void;
  onVisualEditProcessed?: () => void;
  ref?: Ref<SourceEditorHandle>;
}

interface Ready {
  kind: "ready";
  file: string;
  content: string;
  originalContent: string;
  chunks: SourceChunk[];
  activeChunkId: string | null;
}

type PaneState =
  | { kind: "empty" }
  | { kind: "loading"; file: string }
  | Ready
  | { kind: "error"; message: string };

interface FileBuffer {
  content: string;
  originalContent: string;
  chunks: SourceChunk[];
}

const LINE_HEIGHT = 20;
const CARET_DELAY_MS = 50;

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export function SourceEditor(props: SourceEditorProps) {
  const { ops } = props;
  const [state, setStateValue] = useState<PaneState>({ kind: "empty" });
  const stateRef = useRef<PaneState>(state);
  const buffers = useRef(new Map<string, FileBuffer>());
  const latestText = useRef<string | null>(null);
  const loadedFile = useRef<string | null>(null);
  const freshRead = useRef(false);
  const [reloads, setReloads] = useState(0);
  const area = useRef<HTMLTextAreaElement>(null);

  // Callers read the newest props and state without re-running effects.
  const propsRef = useRef(props);
  propsRef.current = props;

  const setState = useCallback((next: PaneState) => {
    stateRef.current = next;
    setStateValue(next);
  }, []);

  const bufferIfModified = () => {
    const s = stateRef.current;
    if (s.kind === "ready" && s.content !== s.originalContent) {
      buffers.current.set(s.file, {
        content: s.content,
        originalContent: s.originalContent,
        chunks: s.chunks,
      });
    }
  };

  useImperativeHandle(props.ref, () => ({
    resetFileBuffers() {
      buffers.current.clear();
      loadedFile.current = null;
      latestText.current = null;
      freshRead.current = true;
      setReloads((n) => n + 1);
    },
    modifiedFiles() {
      // The open file's state is newer than a buffer it was restored from.
      const s = stateRef.current;
      const open = s.kind === "ready" ? s.file : null;
      const out: ModifiedFile[] = [];
      for (const [file, b] of buffers.current) {
        if (file !== open && b.content !== b.originalContent) {
          out.push({ file, content: b.content, originalContent: b.originalContent });
        }
      }
      if (s.kind === "ready" && s.content !== s.originalContent) {
        out.push({ file: s.file, content: s.content, originalContent: s.originalContent });
      }
      return out;
    },
    markFilesSaved(saved) {
      for (const { file, content } of saved) {
        const s = stateRef.current;
        if (s.kind === "ready" && s.file === file) {
          buffers.current.delete(file);
          setState({ ...s, originalContent: content });
          continue;
        }
        const b = buffers.current.get(file);
        if (!b) continue;
        // A buffer equal to what was written has nothing left to save.
        if (b.content === content) buffers.current.delete(file);
        else b.originalContent = content;
      }
    },
  }));

  // The load rule.
  const file = props.sourceFile || null;
  useEffect(() => {
    const current = stateRef.current;
    if (!file) {
      freshRead.current = false;
      bufferIfModified();
      setState({ kind: "empty" });
      loadedFile.current = null;
      latestText.current = null;
      return;
    }
    if (file === loadedFile.current && current.kind === "ready") {
      freshRead.current = false;
      return;
    }
    if (freshRead.current) {
      freshRead.current = false;
    } else {
      bufferIfModified();
      const buffer = buffers.current.get(file);
      if (buffer) {
        setState({ kind: "ready", file, ...buffer, activeChunkId: propsRef.current.elementId });
        latestText.current = buffer.content;
        loadedFile.current = file;
        return;
      }
    }
    setState({ kind: "loading", file });
    loadedFile.current = file;
    const chunks = propsRef.current.getChunksForFile(file);
    const activeChunkId = propsRef.current.elementId;
    readLocalSourceFile(file).then(
      (text) => {
        // A read for a file the user has left behind is dropped.
        if (loadedFile.current !== file || stateRef.current.kind !== "loading") return;
        latestText.current = text;
        setState({ kind: "ready", file, content: text, originalContent: text, chunks, activeChunkId });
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
  }, [file, reloads, setState]);

  // The active chunk follows the selection when the element has a chunk in this file.
  const ready = state.kind === "ready";
  useEffect(() => {
    const s = stateRef.current;
    const id = props.elementId;
    if (s.kind !== "ready" || !id || id === s.activeChunkId) return;
    if (s.chunks.some((c) => c.id === id)) setState({ ...s, activeChunkId: id });
  }, [props.elementId, ready, setState]);

  // Caret to the end of a newly active chunk, its first line as the fifth visible one.
  const activeId = state.kind === "ready" ? state.activeChunkId : null;
  const readyFile = state.kind === "ready" ? state.file : null;
  useEffect(() => {
    const s = stateRef.current;
    if (s.kind !== "ready" || !s.activeChunkId) return;
    const chunk = s.chunks.find((c) => c.id === s.activeChunkId);
    if (!chunk || ops.isChunkEmpty(chunk)) return;
    const id = s.activeChunkId;
    const timer = window.setTimeout(() => {
      const el = area.current;
      // The chunk as it is now: text typed meanwhile has moved its end.
      const now = stateRef.current;
      const current = now.kind === "ready" ? now.chunks.find((c) => c.id === id) : undefined;
      if (!el || now.kind !== "ready" || !current || ops.isChunkEmpty(current)) return;
      el.focus();
      el.setSelectionRange(current.end, current.end);
      const line = now.content.slice(0, current.start).split("\n").length;
      el.scrollTop = Math.max(0, (line - 5) * LINE_HEIGHT);
    }, CARET_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [activeId, readyFile, ops]);

  // An edit made in the preview, applied once the pane is ready.
  const { visualEdit } = props;
  useEffect(() => {
    const s = stateRef.current;
    if (!visualEdit || s.kind !== "ready") return;
    const chunk = s.chunks.find((c) => c.id === visualEdit.elementId);
    if (chunk && !ops.isChunkEmpty(chunk)) {
      const markdown = ops.elementHtmlToMarkdown(visualEdit.html);
      if (markdown !== ops.chunkText(s.content, chunk)) {
        const content = s.content.slice(0, chunk.start) + markdown + s.content.slice(chunk.end);
        latestText.current = content;
        setState({ ...s, content, chunks: ops.trackReplacedChunk(s.chunks, chunk, markdown) });
      }
    }
    propsRef.current.onVisualEditProcessed?.();
  }, [visualEdit, ready, ops, setState]);

  const onCaretMove = () => {
    const s = stateRef.current;
    const el = area.current;
    if (s.kind !== "ready" || !el) return;
    const chunk = ops.findChunkAt(s.chunks, el.selectionStart);
    if (!chunk || chunk.id === s.activeChunkId) return;
    setState({ ...s, activeChunkId: chunk.id });
    props.onActiveChunkChange?.(chunk.id);
  };

  const onType = (text: string) => {
    const s = stateRef.current;
    if (s.kind !== "ready") return;
    const chunks = ops.trackTypedChange(s.chunks, s.activeChunkId, latestText.current ?? "", text);
    const active = chunks.find((c) => c.id === s.activeChunkId);
    if (active && ops.isChunkEmpty(active)) props.onChunkDeleted?.(active.id);
    latestText.current = text;
    setState({ ...s, content: text, chunks });
    if (s.activeChunkId && props.onSourceChange && active && !ops.isChunkEmpty(active)) {
      const markdown = ops.chunkText(text, active);
      if (markdown) props.onSourceChange(s.activeChunkId, ops.chunkMarkdownToHtml(markdown));
    }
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
  if (state.kind === "loading") {
    return (
      <div className="flex h-full items-center justify-center" role="status" aria-label="Loading">
        <Loader2 className="h-6 w-6 animate-spin text-text-muted" />
      </div>
    );
  }
  const modified = state.content !== state.originalContent;
  const chunkCount = state.chunks.filter((c) => !ops.isChunkEmpty(c)).length;
  return (
    <div className="relative flex h-full flex-col">
      <span className="absolute top-2 right-3 rounded bg-surface-deep px-2 py-0.5 text-[10px] font-semibold tracking-wide text-text-secondary uppercase">
        {lastSegment(state.file)}
      </span>
      <textarea
        ref={area}
        aria-label="Markdown source"
        value={state.content}
        spellCheck={false}
        placeholder="Start typing..."
        onChange={(e) => onType(e.target.value)}
        onSelect={onCaretMove}
        onKeyUp={onCaretMove}
        onClick={onCaretMove}
        className="flex-1 resize-none bg-transparent p-4 pt-9 font-mono text-[13px] leading-5 text-text-primary outline-none"
      />
      <div className="flex items-center gap-3 border-t border-border px-3 py-1.5 text-[11px] text-text-muted">
        <span>{chunkCount} Chunks</span>
        {modified && <span className="animate-pulse text-warning">Unsaved Edits</span>}
        <span className="ml-auto">Markdown Source</span>
      </div>
    </div>
  );
}
