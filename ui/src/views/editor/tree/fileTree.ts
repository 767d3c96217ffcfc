// The site folder as a tree, built from the synced site file list.
import { useCallback, useMemo, useState } from "react";
import type { FileInfo } from "../../../lib/commands";

export interface FileTreeNode {
  name: string;
  path: string;
  isFolder: boolean;
  children: FileTreeNode[];
  fileInfo?: FileInfo;
}

const collator = new Intl.Collator();

function sortTree(node: FileTreeNode) {
  node.children.sort((a, b) =>
    a.isFolder !== b.isFolder ? (a.isFolder ? -1 : 1) : collator.compare(a.name, b.name),
  );
  node.children.forEach(sortTree);
}

export function buildFileTree(files: FileInfo[]): FileTreeNode {
  const root: FileTreeNode = { name: "", path: "", isFolder: true, children: [] };
  for (const file of files) {
    const segments = file.path.split("/");
    const last = segments.pop() ?? "";
    let node = root;
    for (const [i, name] of segments.entries()) {
      const found = node.children.find((c) => c.isFolder && c.name === name);
      const folder = found ?? {
        name,
        path: segments.slice(0, i + 1).join("/"),
        isFolder: true,
        children: [],
      };
      if (!found) node.children.push(folder);
      node = folder;
    }
    node.children.push({
      name: last,
      path: file.path,
      isFolder: false,
      children: [],
      fileInfo: file,
    });
  }
  sortTree(root);
  return root;
}

export function useFileTree(files: FileInfo[]) {
  const tree = useMemo(() => buildFileTree(files), [files]);
  const [expandedFolders, setExpanded] = useState<Set<string>>(() => new Set());
  const [selectedFolder, setSelected] = useState<string | null>(null);

  const toggleFolder = useCallback((path: string) => {
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  }, []);

  const selectFolder = useCallback((path: string | null) => {
    setSelected(path);
    // Choosing a folder opens it; it never closes it.
    if (path) setExpanded((prev) => (prev.has(path) ? prev : new Set(prev).add(path)));
  }, []);

  return { tree, expandedFolders, selectedFolder, toggleFolder, selectFolder };
}
