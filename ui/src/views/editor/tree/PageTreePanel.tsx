// The editor's left pane: the Homepage, the site's folders and files, hiding and instructions.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import {
  ChevronDown,
  ChevronRight,
  Eye,
  EyeOff,
  File,
  Folder,
  FolderOpen,
  House,
  MessageSquareText,
} from "lucide-react";
import { Button } from "../../../components/ui/button";
import { cn } from "../../../lib/utils";
import type { FileTreeNode, useFileTree } from "./fileTree";
import type { useProjectStructure } from "./useProjectStructure";

export interface PageTreePanelProps {
  tree: FileTreeNode;
  expandedFolders: Set<string>;
  selectedFolder: string | null;
  selectedFile: string | null;
  onToggleFolder: (path: string) => void;
  onSelectFolder: (path: string | null) => void;
  onSelectFile: (path: string) => void;
  isIgnored: (path: string) => boolean;
  getFolderInstructions: (path: string | null) => string | null;
  getFileInstructions: (path: string) => string | null;
  onSetFolderInstructions: (path: string, text: string) => Promise<void>;
  onSetFileInstructions: (path: string, text: string) => Promise<void>;
  onIgnoreFolder: (path: string) => Promise<void>;
  onUnignoreFolder: (path: string) => Promise<void>;
}

// The panel's inputs that come straight from the tree model and the project structure.
export function treePanelInputs(
  fileTree: ReturnType<typeof useFileTree>,
  structure: ReturnType<typeof useProjectStructure>,
) {
  return {
    tree: fileTree.tree,
    expandedFolders: fileTree.expandedFolders,
    selectedFolder: fileTree.selectedFolder,
    onToggleFolder: fileTree.toggleFolder,
    onSelectFolder: fileTree.selectFolder,
    isIgnored: structure.isIgnored,
    getFolderInstructions: structure.getFolderInstructions,
    getFileInstructions: structure.getFileInstructions,
    onSetFolderInstructions: structure.setFolder,
    onSetFileInstructions: structure.setFile,
    onIgnoreFolder: structure.ignore,
    onUnignoreFolder: structure.unignore,
  };
}

interface RowActions {
  isIgnored: (path: string) => boolean;
  onToggleHidden: (path: string) => void;
  onOpenInstructions: (path: string, isFile: boolean) => void;
}

interface DialogState {
  target: string;
  isFile: boolean;
  text: string;
}

// A row's own buttons show while the pointer is over the row or the keyboard is in it.
const HOVER_ONLY = "opacity-0 group-hover:opacity-100 group-focus-within:opacity-100";

const folders = (node: FileTreeNode) => node.children.filter((c) => c.isFolder);
const files = (node: FileTreeNode) => node.children.filter((c) => !c.isFolder);

const treeRows = (tree: HTMLElement | null) => [...(tree?.querySelectorAll<HTMLElement>("[role=treeitem]") ?? [])];

// The clicks of the row's own buttons stay off the row.
function stop(action: () => void) {
  return (e: MouseEvent) => {
    e.stopPropagation();
    action();
  };
}

function RowButtons(props: {
  path: string;
  isFile: boolean;
  ignored: boolean;
  hasInstructions: boolean;
  onToggleHidden: (path: string) => void;
  onOpenInstructions: (path: string, isFile: boolean) => void;
}) {
  const kind = props.isFile ? "file" : "folder";
  const instructionsLabel = props.hasInstructions ? "Edit instructions" : "Add instructions";
  const hideLabel = props.ignored ? `Show ${kind}` : `Hide ${kind}`;
  return (
    <span className="ml-auto flex shrink-0 items-center gap-0.5">
      {props.path !== "" && (
        <button
          type="button"
          title={instructionsLabel}
          aria-label={instructionsLabel}
          onClick={stop(() => props.onOpenInstructions(props.path, props.isFile))}
          className={cn(
            "rounded p-0.5 hover:bg-surface-warm",
            props.hasInstructions ? "text-accent" : HOVER_ONLY,
          )}
        >
          <MessageSquareText className="h-3.5 w-3.5" />
        </button>
      )}
      <button
        type="button"
        title={hideLabel}
        aria-label={hideLabel}
        onClick={stop(() => props.onToggleHidden(props.path))}
        className={cn(
          "rounded p-0.5 hover:bg-surface-warm",
          props.ignored ? "text-warning" : HOVER_ONLY,
        )}
      >
        {props.ignored ? <EyeOff className="h-3.5 w-3.5" /> : <Eye className="h-3.5 w-3.5" />}
      </button>
    </span>
  );
}

function GuideLine({ depth }: { depth: number }) {
  if (depth === 0) return null;
  return (
    <span
      aria-hidden
      className="absolute top-0 bottom-0 w-px bg-border"
      style={{ left: depth * 12 + 14 }}
    />
  );
}

export function FileRow(
  props: { node: FileTreeNode; depth: number; selected: boolean } & Pick<
    PageTreePanelProps,
    "getFileInstructions" | "onSelectFile"
  > &
    RowActions,
) {
  const { node, depth } = props;
  const ignored = props.isIgnored(node.path);
  return (
    <div
      role="treeitem"
      aria-selected={props.selected}
      aria-level={depth + 1}
      data-path={node.path}
      data-key={`f:${node.path}`}
      onClick={() => props.onSelectFile(node.path)}
      className={cn(
        "group relative flex h-7 cursor-pointer items-center gap-1.5 pr-2 hover:bg-surface-warm",
        props.selected && "bg-accent/15",
        ignored && "opacity-50",
      )}
      style={{ paddingLeft: depth * 12 + 20 }}
    >
      <GuideLine depth={depth} />
      <File className="h-3.5 w-3.5 shrink-0 text-text-secondary" />
      <span className={cn("truncate text-[12px]", ignored ? "text-text-muted" : "text-text-primary")}>
        {node.name}
      </span>
      <RowButtons
        path={node.path}
        isFile
        ignored={ignored}
        hasInstructions={!!props.getFileInstructions(node.path)}
        onToggleHidden={props.onToggleHidden}
        onOpenInstructions={props.onOpenInstructions}
      />
    </div>
  );
}

export function FolderRow(
  props: { node: FileTreeNode; depth: number } & Pick<
    PageTreePanelProps,
    | "expandedFolders"
    | "selectedFolder"
    | "selectedFile"
    | "onToggleFolder"
    | "onSelectFolder"
    | "onSelectFile"
    | "getFolderInstructions"
    | "getFileInstructions"
  > &
    RowActions,
) {
  const { node, depth } = props;
  const expanded = props.expandedFolders.has(node.path);
  const ignored = props.isIgnored(node.path);
  const Chevron = expanded ? ChevronDown : ChevronRight;
  const FolderIcon = expanded ? FolderOpen : Folder;
  return (
    <>
      <div
        role="treeitem"
        aria-expanded={expanded}
        aria-selected={props.selectedFolder === node.path}
        aria-level={depth + 1}
        data-path={node.path}
        data-key={`d:${node.path}`}
        onClick={() => props.onSelectFolder(node.path)}
        className={cn(
          "group relative flex h-7 cursor-pointer items-center gap-1 pr-2 hover:bg-surface-warm",
          props.selectedFolder === node.path && "bg-accent/15",
          ignored && "opacity-50",
        )}
        style={{ paddingLeft: depth * 12 + 8 }}
      >
        <GuideLine depth={depth} />
        <button
          type="button"
          tabIndex={-1}
          aria-label={expanded ? "Collapse" : "Expand"}
          onClick={stop(() => props.onToggleFolder(node.path))}
          className={cn("rounded p-0.5", node.children.length === 0 && "invisible")}
        >
          <Chevron className="h-3 w-3" />
        </button>
        <FolderIcon className="h-4 w-4 shrink-0 text-accent" />
        <span className={cn("truncate text-[13px]", ignored ? "text-text-muted" : "text-text-primary")}>
          {node.name}
        </span>
        <RowButtons
          path={node.path}
          isFile={false}
          ignored={ignored}
          hasInstructions={!!props.getFolderInstructions(node.path)}
          onToggleHidden={props.onToggleHidden}
          onOpenInstructions={props.onOpenInstructions}
        />
      </div>
      {expanded && (
        <>
          {folders(node).map((child) => (
            <FolderRow key={`d:${child.path}`} {...props} node={child} depth={depth + 1} />
          ))}
          {files(node).map((child) => (
            <FileRow
              key={`f:${child.path}`}
              {...props}
              node={child}
              depth={depth + 1}
              selected={props.selectedFile === child.path}
            />
          ))}
        </>
      )}
    </>
  );
}

function InstructionsDialog(props: {
  state: DialogState;
  onText: (text: string) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  // The keyboard goes back where it was (the row's button) when the dialog closes.
  useEffect(() => {
    const opener = document.activeElement;
    area.current?.focus();
    return () => {
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, []);
  const { onCancel } = props;
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onCancel]);
  const { state } = props;
  const title = `Instructions for ${state.target === "/" ? "Homepage" : state.target}`;
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40"
      onClick={props.onCancel}
      data-testid="instructions-backdrop"
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onClick={(e) => e.stopPropagation()}
        className="w-[440px] rounded-2xl bg-surface-panel p-5 shadow-xl"
      >
        <h2 className="mb-3 text-sm font-semibold text-text-primary">{title}</h2>
        <textarea
          ref={area}
          value={state.text}
          onChange={(e) => props.onText(e.target.value)}
          placeholder={`Enter design instructions for this ${state.isFile ? "file" : "page"}...`}
          className="h-40 w-full resize-none rounded-lg border border-border bg-surface p-2 text-sm text-text-primary"
        />
        <div className="mt-3 flex justify-end gap-2">
          <Button variant="ghost" size="sm" onClick={props.onCancel}>
            Cancel
          </Button>
          <Button size="sm" onClick={props.onSave}>
            Save
          </Button>
        </div>
      </div>
    </div>
  );
}

export function PageTreePanel(props: PageTreePanelProps) {
  const [dialog, setDialog] = useState<DialogState | null>(null);

  const onToggleHidden = (path: string) => {
    const change = props.isIgnored(path) ? props.onUnignoreFolder : props.onIgnoreFolder;
    change(path).catch(() => {
      // The row keeps its state.
    });
  };

  const onOpenInstructions = (path: string, isFile: boolean) => {
    const current = isFile ? props.getFileInstructions(path) : props.getFolderInstructions(path);
    setDialog({ target: path, isFile, text: current ?? "" });
  };

  const onSave = async () => {
    if (!dialog) return;
    const save = dialog.isFile ? props.onSetFileInstructions : props.onSetFolderInstructions;
    try {
      await save(dialog.target, dialog.text);
      setDialog(null);
    } catch {
      // The dialog stays open with its text.
    }
  };

  const actions: RowActions = { isIgnored: props.isIgnored, onToggleHidden, onOpenInstructions };

  // One Tab stop for the whole tree (the row last focused, else the selected one); the arrow
  // keys move between rows. The row buttons are Tab stops of that row only.
  const root = useRef<HTMLDivElement>(null);
  const active = useRef<string | null>(null);
  const rove = () => {
    const rows = treeRows(root.current);
    const current =
      rows.find((r) => r.dataset.key === active.current) ??
      rows.find((r) => r.getAttribute("aria-selected") === "true") ??
      rows[0];
    for (const row of rows) {
      row.tabIndex = row === current ? 0 : -1;
      for (const b of row.querySelectorAll<HTMLButtonElement>("button:not([aria-label=Expand]):not([aria-label=Collapse])")) {
        b.tabIndex = row === current ? 0 : -1;
      }
    }
  };
  useLayoutEffect(rove);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const row = e.target as HTMLElement;
    if (row.getAttribute("role") !== "treeitem") return;
    const rows = treeRows(root.current);
    const at = rows.indexOf(row);
    const level = Number(row.getAttribute("aria-level"));
    const expanded = row.getAttribute("aria-expanded");
    const path = row.dataset.path;
    let next: HTMLElement | undefined;
    switch (e.key) {
      case "ArrowDown":
        next = rows[at + 1];
        break;
      case "ArrowUp":
        next = rows[at - 1];
        break;
      case "Home":
        next = rows[0];
        break;
      case "End":
        next = rows[rows.length - 1];
        break;
      case "ArrowRight":
        if (expanded === "false" && path !== undefined && row.querySelector("button[aria-label=Expand]:not(.invisible)")) {
          props.onToggleFolder(path);
        } else if (expanded === "true") {
          next = rows[at + 1];
        }
        break;
      case "ArrowLeft":
        if (expanded === "true" && path !== undefined) props.onToggleFolder(path);
        else next = rows.slice(0, at).reverse().find((r) => Number(r.getAttribute("aria-level")) < level);
        break;
      case "Enter":
      case " ":
        row.click();
        break;
      default:
        return;
    }
    e.preventDefault();
    next?.focus();
  };
  const homeSelected = !props.selectedFolder;
  const homeInstructions = !!props.getFolderInstructions("/");
  const { tree } = props;

  return (
    <div
      ref={root}
      role="tree"
      aria-label="Pages"
      className="flex flex-col py-1 select-none"
      onKeyDown={onKeyDown}
      onFocus={(e) => {
        const key = (e.target as HTMLElement).closest<HTMLElement>("[role=treeitem]")?.dataset.key;
        if (key === undefined || key === active.current) return;
        active.current = key;
        rove();
      }}
    >
      <div
        role="treeitem"
        aria-selected={homeSelected}
        aria-level={1}
        data-key=""
        onClick={() => props.onSelectFolder(null)}
        className={cn(
          "group flex h-8 cursor-pointer items-center gap-2 pr-2 pl-2 hover:bg-surface-warm",
          homeSelected && "bg-accent/15",
        )}
      >
        <House className="h-4 w-4 text-accent" />
        <span className="text-[13px] font-medium text-text-primary">Homepage</span>
        <span className="ml-auto">
          <button
            type="button"
            title={homeInstructions ? "Edit instructions" : "Add instructions"}
            aria-label={homeInstructions ? "Edit instructions" : "Add instructions"}
            onClick={stop(() => onOpenInstructions("/", false))}
            className={cn(
              "rounded p-0.5 hover:bg-surface-warm",
              homeInstructions ? "text-accent" : HOVER_ONLY,
            )}
          >
            <MessageSquareText className="h-3.5 w-3.5" />
          </button>
        </span>
      </div>
      {tree.children.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-10 text-text-muted">
          <Folder className="h-10 w-10" />
          <span className="text-sm">No Files Found</span>
        </div>
      ) : (
        <>
          {folders(tree).map((child) => (
            <FolderRow
              key={`d:${child.path}`}
              {...props}
              {...actions}
              node={child}
              depth={0}
            />
          ))}
          {files(tree).map((child) => (
            <FileRow
              key={`f:${child.path}`}
              {...actions}
              node={child}
              depth={0}
              selected={props.selectedFile === child.path}
              getFileInstructions={props.getFileInstructions}
              onSelectFile={props.onSelectFile}
            />
          ))}
        </>
      )}
      {dialog && (
        <InstructionsDialog
          state={dialog}
          onText={(text) => setDialog({ ...dialog, text })}
          onCancel={() => setDialog(null)}
          onSave={() => void onSave()}
        />
      )}
    </div>
  );
}
