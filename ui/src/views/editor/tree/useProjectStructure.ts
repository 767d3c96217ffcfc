// The project structure the native side keeps: read once when the tree is shown, changed only
// through the structure commands, each change followed by a structure sync.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  getProjectStructure,
  ignoreFile,
  setFileInstructions,
  setFolderInstructions,
  syncProjectStructure,
  unignoreFile,
  type ProjectStructureInfo,
} from "../../../lib/commands";
import { isIgnoredIn, structureKey } from "./ignore";

export function useProjectStructure() {
  const [structure, setStructure] = useState<ProjectStructureInfo | null>(null);
  const mounted = useRef(true);

  const sync = useCallback(async () => {
    try {
      const next = await syncProjectStructure();
      if (mounted.current) setStructure(next);
    } catch {
      // The held structure stays as it was.
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void (async () => {
      try {
        const first = await syncProjectStructure();
        if (mounted.current) setStructure(first);
      } catch {
        try {
          const local = await getProjectStructure();
          if (mounted.current) setStructure(local);
        } catch {
          // No structure: nothing shows as hidden or instructed.
        }
      }
    })();
    return () => {
      mounted.current = false;
    };
  }, []);

  const isIgnored = useCallback((path: string) => isIgnoredIn(structure, path), [structure]);

  const getFolderInstructions = useCallback(
    (path: string | null) =>
      structure?.folders[path ? structureKey(path) : "/"]?.instructions ?? null,
    [structure],
  );

  const getFileInstructions = useCallback(
    (path: string) => structure?.files[structureKey(path)]?.instructions ?? null,
    [structure],
  );

  // The command's failure goes back to the caller; no sync follows it.
  const change = useCallback(
    async (command: Promise<null>) => {
      await command;
      await sync();
    },
    [sync],
  );

  const setFolder = useCallback(
    (path: string, text: string) => change(setFolderInstructions(path, text)),
    [change],
  );
  const setFile = useCallback(
    (path: string, text: string) => change(setFileInstructions(path, text)),
    [change],
  );
  const ignore = useCallback((path: string) => change(ignoreFile(path)), [change]);
  const unignore = useCallback((path: string) => change(unignoreFile(path)), [change]);

  return {
    structure,
    isIgnored,
    getFolderInstructions,
    getFileInstructions,
    setFolder,
    setFile,
    ignore,
    unignore,
    sync,
  };
}
