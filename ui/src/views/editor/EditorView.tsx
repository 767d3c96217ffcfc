// The visual editor: page tree, page preview with its control bar, and the Markdown source pane.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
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
  X,
} from "lucide-react";
import { Button } from "../../components/ui/button";
import {
  cacheSitePage,
  getManifest,
  getSitePage,
  getSyncStatus,
  readLocalSourceFile,
  triggerSync,
  writeLocalSourceFile,
  type FileInfo,
} from "../../lib/commands";
import { userMessage } from "../../lib/userMessages";
import { cn } from "../../lib/utils";
import { defaultBinding } from "./binding";
import type { DeviceKey, PreviewBinding, PreviewHandle } from "./previewContract";
import { SourceEditor, type SourceEditorHandle } from "./source/SourceEditor";
import {
  EditorPages,
  EditorStore,
  MAX_ZOOM,
  MIN_ZOOM,
  NO_SELECTION,
  useEditorStore,
  zoomedIn,
  zoomedOut,
  type ShownElement,
} from "../../editor/editorStore";
import type { PageCanvas } from "../../canvas/pageCanvas";
import { typedText } from "../../editor/sourceText";
import {
  blocksGone,
  changedBlocks,
  changedSpan,
  describeHtml,
  isMarkdownFile,
  placeCanvasText,
  restoredHtml,
  sameShown,
  shownTextOf,
  typedInBlocks,
} from "../../editor/placement";
import { useFileTree } from "./tree/fileTree";
import { PageTreePanel, treePanelInputs } from "./tree/PageTreePanel";
import { useProjectStructure } from "./tree/useProjectStructure";
import { pageOptions } from "./pageOptions";
import { CANVAS_WEIGHTS, loadFontInto, removeFontsFrom } from "./toolbar/fonts";
import { ToolbarHost } from "./toolbar/ToolbarHost";
import { useDiscardQuestion } from "./DiscardDialog";
import { SAVE_DISK_CHANGED, SAVE_EDITED_MEANWHILE, SAVE_WAITS_FOR_REBUILD, useQuitQuestion } from "./QuitQuestion";
import { DISK_POLL_MS, DiskWatch, statusMark, type DiskChange } from "./diskWatch";
import { pagePathForFolder } from "../../editor/pageParts";
import {
  canvasElements,
  fileCheck,
  pageElements,
  pageShows,
  type FileCheck,
  type MappedElement,
  type PageWait,
} from "./rebuildWait";

const NARROW_WINDOW = 1024;
// The canvas never gets narrower than this; the side panes give way first: they shrink to
// their least widths, and below that they open over the canvas instead of beside it.
const CANVAS_MIN = 480;
const LEFT_MIN = 192;
const RIGHT_MIN = 256;
const RAIL_WIDTH = 80;
const DOCK_MIN = CANVAS_MIN + LEFT_MIN + RIGHT_MIN;

const DEVICES: { key: DeviceKey; icon: typeof Monitor }[] = [
  { key: "desktop", icon: Monitor },
  { key: "tablet", icon: Tablet },
  { key: "mobile", icon: Smartphone },
];

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1) || path;

export interface EditorViewProps {
  onAuthError: (error: unknown) => void;
  binding?: PreviewBinding;
  // Hands the shell the question to ask before the view is left (none once the view is gone):
  // it resolves true when leaving may drop the unsaved edits.
  onLeaveGuard?: (confirmLeave: (() => Promise<boolean>) | null) => void;
  // How often the source files are compared with the folder.
  diskPollMs?: number;
  // The page records: what each page showed, holds unsaved and waits for; they outlast the view.
  pages?: EditorPages;
}

// The application's page records: a page left waiting is checked when the editor shows it again.
const appPages = new EditorPages();

// Writes the edited source files into the project folder. A file changed on disk since it was
// read is left alone (its edits stay unsaved), so no edit made elsewhere is lost. Resolves with
// one text per file not written.
async function saveSources(store: EditorStore): Promise<string[]> {
  const failures: string[] = [];
  const saved: { file: string; content: string }[] = [];
  for (const edit of store.modifiedFiles()) {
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
  store.markSaved(saved);
  return failures;
}

// Saves every held page into the page cache and the edited sources into their files, then
// starts a sync pass. A page held from before a file it shows changed on disk is not saved.
// Resolves with the text to show when something failed, or null.
async function savePages(store: EditorStore, onAuthError: (error: unknown) => void): Promise<string | null> {
  const { pages, older } = store.pagesToSave();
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
  store.markPagesSaved(pages.map((p) => p.path));
  const sourceFailures = await saveSources(store);
  if (sourceFailures.length > 0) {
    const text = `Failed to save source files: ${sourceFailures.join("; ")}`;
    onAuthError(text);
    return text;
  }
  try {
    await triggerSync();
  } catch (e) {
    onAuthError(e);
    return String(e);
  }
  return older.length > 0 ? olderPagesNotice(older) : null;
}

// The pages a save left alone: each shows older text of a file changed on disk since.
export const olderPagesNotice = (older: { path: string; files: string[] }[]) =>
  `Not saved: ${older.map((o) => `${o.path} shows older text of ${o.files.join(", ")}, changed on disk since it was edited`).join("; ")}.`;

// The text of a canvas edit that was not written into its source.
export const unplacedEditNotice = (file: string) =>
  `This edit could not be placed in ${file} without doubt, so the file was left as it was and the element shows its source text again.`;

// The text of a canvas edit made while the page was being checked against its files on disk.
export const uncheckedEditNotice = (file: string) =>
  `This edit was not taken: the page was being checked against ${file}, changed on disk, so the element shows its text again.`;

// The question asked when files changed on disk while the editor holds unsaved edits of them.
export const diskChangeNotice = (files: string[]) =>
  `${files.join(", ")} changed on disk while you have unsaved edits of ${files.length === 1 ? "it" : "them"}.`;

const fileList = (files: string[]) => `${files.join(", ")} changed on disk`;

// What the editor says while it waits for a page that is built again from files changed on disk.
export const rebuildNotice = (files: string[]) =>
  `${fileList(files)}, and the page is being rebuilt from ${files.length === 1 ? "it" : "them"}. It shows here once it is built; until then it cannot be edited or saved.`;

// And when the page has not come in the time the editor looks for it.
export const rebuildLateNotice = (files: string[]) =>
  `${fileList(files)}, and the page built from ${files.length === 1 ? "it" : "them"} has not come yet. The page here lacks the disk's changes: saving it would put that version on the service.`;

export function EditorView({
  onAuthError,
  binding = defaultBinding,
  onLeaveGuard,
  diskPollMs = DISK_POLL_MS,
  pages = appPages,
}: EditorViewProps) {
  const { Preview, ops } = binding;
  const [files, setFiles] = useState<FileInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const store = useMemo(() => new EditorStore(pages), [pages]);
  const { elementId, sourceFile } = useEditorStore(store, (s) => s.selection);
  const zoom = useEditorStore(store, (s) => s.zoom);
  const device = useEditorStore(store, (s) => s.device);
  const unsaved = useEditorStore(store, (s) => s.unsaved);
  const notice = useEditorStore(store, (s) => s.notice);
  const unplacedText = useEditorStore(store, (s) => s.unplacedText);
  const [canvas, setCanvas] = useState<PageCanvas | null>(null);
  // Unsaved changes of look on a page built from source files: the next build replaces them.
  const styleEdited = useEditorStore(store, (s) => s.styleEdited);
  // Likewise for elements deleted, moved or duplicated there: the next build undoes them.
  const structureEdited = useEditorStore(store, (s) => s.structureEdited);
  const [panesOpen] = useState(() => window.innerWidth >= NARROW_WINDOW);
  const [leftOpen, setLeftOpen] = useState(panesOpen);
  const [rightOpen, setRightOpen] = useState(panesOpen);
  const [saveError, setSaveError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const [docked, setDocked] = useState(() => window.innerWidth - RAIL_WIDTH >= DOCK_MIN);
  const preview = useRef<PreviewHandle>(null);
  const source = useRef<SourceEditorHandle>(null);
  // Files changed on disk while the editor holds unsaved edits of them, until the user chooses.
  const [diskConflict, setDiskConflict] = useState<DiskChange[] | null>(null);
  // The source files of the page in the canvas.
  const pageFiles = useRef<string[]>([]);
  // Set when the source pane is to read its file again once the page is shown: its chunks then
  // come from that page, not from the one it replaces.
  const reloadSourceOnShow = useRef(false);
  const saves = useRef(0);
  const canvasNow = useRef(canvas);
  canvasNow.current = canvas;
  // The page shown in the canvas (null while none is), and the one the tree has chosen.
  const [shownPage, setShownPage] = useState<string | null>(null);
  const shownPageNow = useRef(shownPage);
  const chosenPage = useRef("");
  // The wait of the page in the canvas: until it is checked the page is opening, and once it
  // has shown the older text it is being rebuilt; either way nothing in it can be edited or
  // saved meanwhile.
  const shownWait = useEditorStore(store, (s) => s.waitOf(shownPage));
  const rebuild = shownWait?.shown ? shownWait : undefined;
  const opening = shownWait !== undefined && !shownWait.shown;
  // The elements of the page mapped to a file, with the text each shows.
  const mappedOf = useCallback(
    (file: string) =>
      canvasElements(
        store.file(file)?.chunks ?? preview.current?.getChunksForSourceFile(file) ?? [],
        (id) => store.shownElement(id)?.text,
      ),
    [store],
  );
  // What a page last shown with `elements` of the file shows of it now: edits made since it
  // was shown moved their ranges and changed their text in the store.
  const rememberedNow = useCallback(
    (file: string, elements: MappedElement[]) => {
      const chunks = store.file(file)?.chunks;
      return elements.map((e) => {
        const chunk = chunks?.find((c) => c.id === e.id);
        const text = store.shownElement(e.id)?.text ?? e.text;
        return chunk ? { ...e, start: chunk.start, end: chunk.end, text } : { ...e, text };
      });
    },
    [store],
  );
  const watch = useMemo(
    () =>
      new DiskWatch({
        store,
        read: readLocalSourceFile,
        pageFiles: () => pageFiles.current,
        pageChunks: (path) =>
          pageFiles.current.includes(path)
            ? (preview.current?.getChunksForSourceFile(path) ?? [])
            : store.shownChunks(path),
        take: (changes) => {
          const changed = changes.map((c) => c.file);
          // Every page shown with elements of a file waits for its new text, whichever page is
          // shown next: the one in the canvas (shown last; another may be loading) with what it
          // shows now, the others with what they showed when last shown.
          const shown = shownPageNow.current;
          for (const c of changes) {
            // A file already waited for keeps what each page showed before its first change.
            store.retextWaits(c.file, c.text);
            const text = store.file(c.file)?.text ?? c.base;
            const pages = store
              .pagesShowing(c.file)
              .filter(([page]) => page !== shown)
              .map(([page, elements]) => [page, rememberedNow(c.file, elements)] as [string, MappedElement[]]);
            if (shown !== null && pageFiles.current.includes(c.file)) pages.push([shown, mappedOf(c.file)]);
            for (const [page, elements] of pages) {
              if (store.waitOf(page)?.checks.has(c.file)) continue;
              store.waitFor(page, c.file, fileCheck(c.file, c.text, { text, elements }));
            }
          }
          store.drop(changed);
          if (changed.some((f) => pageFiles.current.includes(f))) {
            reloadSourceOnShow.current = true;
            preview.current?.reloadPage();
          } else if (changed.includes(store.selection.sourceFile ?? "")) {
            source.current?.reload();
          }
        },
        ask: (changes) =>
          setDiskConflict((asked) => {
            const byFile = new Map((asked ?? []).map((c) => [c.file, c]));
            for (const c of changes) byFile.set(c.file, c);
            return [...byFile.values()];
          }),
      }),
    [store, mappedOf, rememberedNow],
  );
  // The folder is looked at only while nothing is being written, dragged or typed in place.
  const quiet = useCallback(
    () => saves.current === 0 && !store.dragging && !canvasNow.current?.editing(),
    [store],
  );

  // Fetches the service's page of a wait; once it shows the files' text on disk, the wait ends
  // (the page in the canvas is loaded again with them, and the source pane reads them with its
  // ranges). Resolves whether it did.
  const lookForBuild = useCallback(
    async (wait: PageWait): Promise<boolean> => {
      let page: string;
      try {
        page = await getSitePage(wait.page);
      } catch {
        return false;
      }
      // A file changed again meanwhile: the next fetch looks for its newer text.
      if (store.waitOf(wait.page)?.checks !== wait.checks || !quiet()) return false;
      if (![...wait.checks].every(([file, check]) => pageShows(check, pageElements(page, file)))) return false;
      store.dropUnedited([...wait.checks.keys()]);
      if (shownPageNow.current !== wait.page) {
        store.endWait(wait.page);
        return true;
      }
      store.waitBuilt(wait.page);
      reloadSourceOnShow.current = true;
      preview.current?.reloadPage();
      return true;
    },
    [quiet, store],
  );

  // A page just shown: where it waits, the files whose text on disk it shows are no longer
  // waited for. Where the canvas shows older text of some, the service's page is looked at
  // before the page says it waits: a page built meanwhile opens at once. Until then it is
  // opening and takes no edit.
  const checkShownPage = () => {
    const page = chosenPage.current;
    shownPageNow.current = page;
    setShownPage(page);
    store.rememberPage(page, new Map(pageFiles.current.map((file) => [file, mappedOf(file)])));
    watch.lookSoon();
    const shows = (file: string, check: FileCheck) => pageShows(check, mappedOf(file));
    const wait = store.waitOf(page);
    if (!wait || wait.built || [...wait.checks].every(([file, check]) => shows(file, check))) {
      store.pageChecked(page, shows);
      return;
    }
    store.pageOpening(page);
    wait.schedule.fetched();
    void lookForBuild(wait).then((built) => {
      if (!built && shownPageNow.current === page && store.waitOf(page)?.checks === wait.checks) store.pageChecked(page, shows);
    });
  };

  // While pages wait, each is fetched now and then.
  const followBuild = useCallback(async () => {
    for (const wait of [...store.waits.values()]) {
      if (wait.built) continue;
      const step = wait.schedule.step();
      if (step === "late") store.setWaitLate(wait.page, true);
      if (step === "fetch") await lookForBuild(wait);
    }
  }, [lookForBuild, store]);

  const fileTree = useFileTree(files);
  const linkTargets = useMemo(() => pageOptions(files), [files]);
  const structure = useProjectStructure();
  const { confirmDiscard, dialog } = useDiscardQuestion(useCallback(() => store.unsaved, [store]));

  useEffect(() => {
    if (!onLeaveGuard) return;
    // Leaving settled, the canvas lets go of its page before the view is taken down.
    onLeaveGuard(async () => {
      const leave = await confirmDiscard();
      if (leave) canvas?.releaseDocument();
      return leave;
    });
    return () => onLeaveGuard(null);
  }, [onLeaveGuard, confirmDiscard, canvas]);

  // The typefaces the toolbar added to the interface's own document leave with the editor.
  useEffect(() => () => removeFontsFrom(document), []);

  const readFiles = useCallback(async () => {
    setLoading(true);
    setError(null);
    // The preview, its buffers and the edited sources are built anew after the read.
    store.dropHeld();
    store.reset();
    watch.forget();
    setDiskConflict(null);
    try {
      setFiles(await getManifest());
    } catch (e) {
      console.error("Reading the site's files failed:", e);
      setError(userMessage(e, "open-page"));
      onAuthError(e);
    }
    setLoading(false);
  }, [onAuthError, store, watch]);

  useEffect(() => {
    void readFiles();
  }, [readFiles]);

  // A source file changed on disk shows within a few seconds, or asks where edits are unsaved.
  useEffect(() => {
    if (loading || error !== null) return;
    let looking = false;
    let gone = false;
    const poll = async () => {
      const status = await getSyncStatus().catch(() => null);
      if (status && !gone) store.waitsInFolder(status.folder_path);
      await followBuild();
      const mark = status ? statusMark(status) : "";
      if (!watch.due(mark)) return;
      const changes = await watch.look();
      if (!gone && changes.length > 0 && quiet()) watch.settle(changes);
    };
    const timer = setInterval(() => {
      if (looking || !quiet()) return;
      looking = true;
      void poll().finally(() => {
        looking = false;
      });
    }, diskPollMs);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [loading, error, watch, quiet, diskPollMs, followBuild, store]);

  // Whether the side panes sit beside the canvas follows the view's width.
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    // A view not laid out (yet) has no width to go by.
    const measure = () => {
      if (el.clientWidth > 0) setDocked(el.clientWidth >= DOCK_MIN);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [loading, error]);

  // Over the canvas, one pane at a time; Escape puts it away.
  useEffect(() => {
    if (docked) return;
    if (leftOpen && rightOpen) setRightOpen(false);
    if (!leftOpen && !rightOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setLeftOpen(false);
      setRightOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [docked, leftOpen, rightOpen]);
  const openLeft = () => {
    setLeftOpen(true);
    if (!docked) setRightOpen(false);
  };
  const openRight = () => {
    setRightOpen(true);
    if (!docked) setLeftOpen(false);
  };

  const elements = useMemo(() => binding.elements(canvas), [binding, canvas]);
  const elementsRef = useRef(elements);
  elementsRef.current = elements;
  // The canvas follows a selection made elsewhere (the source pane's caret); its own selections
  // reach the store already, so following one of them changes nothing.
  const follow = useEditorStore(store, (s) => s.selectionToFollow);
  useEffect(() => {
    if (follow) elements.selectAndReveal(follow);
  }, [elements, follow]);
  // Set while the view itself changes canvas elements from their sources: the editor's
  // notices of those changes are not edits of the user.
  const fromSource = useRef(false);
  const canvasEdits = useRef<Promise<void>>(Promise.resolve());

  const changeFromSource = (change: () => void) => {
    fromSource.current = true;
    try {
      change();
    } finally {
      fromSource.current = false;
    }
  };

  // The page's mapping attributes take the store's ranges of every file it has read, each on
  // the elements of that file only (another page's file may use the same ids).
  const pushRanges = () =>
    changeFromSource(() => {
      for (const [path, file] of store.files) {
        elementsRef.current.setRanges(file.chunks.filter((c) => store.shownElement(c.id)?.file === path));
      }
    });

  // A text edit made in the canvas: only the characters the user changed go into the source,
  // where the canvas shows them (the block and the inline element they were typed in). Typing
  // in a block that cannot be placed without doubt leaves the file alone and that block goes
  // back to the text its source gives; what was typed stays in the notice, to copy, and what
  // was typed in the element's other blocks is kept; the notice stays until it is dismissed, also
  // when typing elsewhere is placed meanwhile. Nothing else changes: the restore waits
  // for the click that ended the typing, and the page is as it was before the edit, selection
  // and unsaved state included.
  const placeCanvasEdit = async (id: string, file: string, html: string, text: string) => {
    const shown = store.shownElement(id);
    if (!shown || blocksGone(shown.html, html)) return;
    if (sameShown(describeHtml(shown.html), describeHtml(html))) {
      elementsRef.current.keepContent(id);
      store.setShown({ ...shown, html });
      return;
    }
    const refuse = async (blocks: readonly number[] | null) => {
      store.setNotice(unplacedEditNotice(file), blocks ? typedInBlocks(shown.html, html, blocks) : typedText(shown.text, text));
      await elementsRef.current.settled();
      changeFromSource(() =>
        blocks ? elementsRef.current.restoreBlocks(id, shown.html, blocks) : elementsRef.current.restoreContent(id, shown.html),
      );
    };
    let source;
    try {
      source = await store.load(file, readLocalSourceFile, () => preview.current?.getChunksForSourceFile(file) ?? []);
    } catch {
      await refuse(changedBlocks(shown.html, html));
      return;
    }
    const chunk = source.chunks.find((c) => c.id === id);
    if (!chunk || chunk.end <= chunk.start) {
      await refuse(changedBlocks(shown.html, html));
      return;
    }
    const before = source.text.slice(chunk.start, chunk.end);
    const placed = placeCanvasText(before, shown.html, html, { markdown: isMarkdownFile(file), fileText: source.text });
    if (placed.whole) {
      await refuse(changedBlocks(shown.html, html));
      return;
    }
    const span = changedSpan(before, placed.chunk);
    if (span.start !== span.end || span.text !== "") {
      store.edit(file, chunk.start + span.start, chunk.start + span.end, span.text, { owner: id });
    }
    if (placed.refused.length > 0) {
      const kept = restoredHtml(shown.html, html, placed.refused);
      store.setShown({ id, file, text: shownTextOf(kept), html: kept });
      await refuse(placed.refused);
      return;
    }
    elementsRef.current.keepContent(id);
    store.setShown({ id, file, text, html });
  };

  const refuseUncheckedEdit = async (id: string, file: string, html: string, text: string) => {
    const shown = store.shownElement(id);
    // The canvas reports its elements as it puts the page in: that is no edit.
    if (!shown || blocksGone(shown.html, html) || sameShown(describeHtml(shown.html), describeHtml(html))) return;
    store.setNotice(uncheckedEditNotice(file), typedText(shown.text, text));
    await elementsRef.current.settled();
    changeFromSource(() => elementsRef.current.restoreContent(id, shown.html));
  };

  const onElementEdit = (id: string, html: string, file: string, text: string) => {
    store.select({ ...store.selection, elementHtml: html });
    if (fromSource.current || !file) return;
    // A page loaded for a file taken from disk, or waiting to be built again from it, takes no
    // edit until it is checked (its ranges may be of the file's older text): it is covered
    // meanwhile, and an edit that got through is refused where the user sees it.
    const unchecked = store.waitOf(shownPageNow.current) !== undefined || store.waitOf(chosenPage.current) !== undefined;
    // One after another: each edit is placed on the text the one before left.
    canvasEdits.current = canvasEdits.current.then(() =>
      unchecked ? refuseUncheckedEdit(id, file, html, text) : placeCanvasEdit(id, file, html, text),
    );
  };

  const onPageShown = (shown: ShownElement[]) => {
    pageFiles.current = [...new Set(shown.map((e) => e.file).filter((f) => f !== ""))];
    store.pageShown(shown);
    pushRanges();
    checkShownPage();
    reloadSourceAfterPage();
  };

  const reloadSourceAfterPage = () => {
    if (!reloadSourceOnShow.current) return;
    reloadSourceOnShow.current = false;
    source.current?.reload();
  };

  const onSourceChange = (id: string, html: string) => {
    changeFromSource(() => elementsRef.current.replaceContent(id, html));
    const now = elementsRef.current.contentOf(id);
    const file = store.shownElement(id)?.file ?? store.selection.sourceFile ?? "";
    if (now) store.setShown({ id, file, text: now.text, html: now.html });
  };

  // Resolves with null when the save left nothing unsaved, else with why.
  const onSave = async (): Promise<string | null> => {
    // Other pages save while one waits; the waiting one holds nothing (it takes no edit).
    if (store.waitOf(shownPageNow.current) !== undefined) return SAVE_WAITS_FOR_REBUILD;
    saves.current++;
    try {
      await canvasEdits.current;
      // A file changed on disk is settled first: nothing older than the disk's version is
      // written unless the user chose to keep theirs.
      if (watch.settle(await watch.look(true))) return SAVE_DISK_CHANGED;
      pushRanges();
      const failure = await savePages(store, onAuthError);
      setSaveError(failure);
      return failure ?? (store.unsaved ? SAVE_EDITED_MEANWHILE : null);
    } finally {
      saves.current--;
    }
  };
  const quitQuestion = useQuitQuestion(store, onSave, canvas);

  const onReset = () => {
    setSaveError(null);
    setDiskConflict(null);
    watch.forget();
    store.dropHeld();
    preview.current?.reloadPage();
    store.reset();
    reloadSourceOnShow.current = true;
  };

  const onKeepMine = () => {
    if (diskConflict) watch.keepMine(diskConflict);
    setDiskConflict(null);
  };

  const onTakeDisk = () => {
    if (diskConflict) watch.takeDisk(diskConflict);
    setDiskConflict(null);
  };

  const onLookAgain = () => {
    if (shownPage !== null) store.setWaitLate(shownPage, false);
  };

  // The user edits the page as it is, without the disk's changes.
  const onEditOlderPage = () => {
    if (shownPage !== null) store.endWait(shownPage);
  };

  const onZoomIn = () => store.setZoom(zoomedIn(store.zoom));
  const onZoomOut = () => store.setZoom(zoomedOut(store.zoom));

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
  chosenPage.current = pagePathForFolder(folder);
  const held = rebuild !== undefined || opening;
  // The cover and the notice of a waiting page belong to that page: once another page is
  // chosen they go at once, so the next page, as it shows, is neither under the last page's
  // cover nor moved under the pointer when the notice above it goes.
  const covering = shownPage === chosenPage.current;
  const rebuildFiles = rebuild ? [...rebuild.checks.keys()] : [];
  const folderLabel = folder ? lastSegment(folder) : "Homepage";

  return (
    <div ref={root} className="relative flex h-screen overflow-hidden">
      {(!leftOpen || !docked) && (
        <Strip
          icon={<Folder className="h-4 w-4" />}
          label={folderLabel}
          title={folder ? `Show ${folder}` : "Show Homepage"}
          onClick={openLeft}
        />
      )}
      {leftOpen && (
        <aside
          className={cn(
            "group/pane flex flex-col border-r border-border bg-surface-panel",
            docked ? "relative w-64 min-w-48" : "absolute inset-y-0 left-0 z-40 w-64 shadow-xl",
          )}
        >
          <div className="flex h-11 items-center px-3">
            <h2 className="text-xs font-semibold tracking-wider text-text-secondary uppercase">Pages</h2>
            <CollapseButton
              className="ml-auto opacity-0 group-hover/pane:opacity-100 focus-visible:opacity-100"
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
                store.select({ elementId: null, sourceFile: path, elementHtml: null });
                openRight();
              }}
            />
          </div>
        </aside>
      )}

      {/* The controls sit above the canvas, never over the page's first line; in a narrow
          canvas they wrap. Messages follow them, also outside the page. */}
      <section className="flex min-w-[480px] flex-1 flex-col bg-surface-canvas">
        <div className="flex flex-col gap-2 border-b border-border bg-surface-panel px-3 py-2">
          <div className="flex flex-wrap items-center justify-end gap-2">
            {unsaved && (
              <>
                <Button variant="secondary" size="sm" onClick={onReset}>
                  Reset
                </Button>
                <Button
                  variant="gold"
                  size="sm"
                  disabled={diskConflict !== null || held}
                  onClick={() => void onSave()}
                >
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
                    onClick={() => store.setDevice(key)}
                  >
                    <Icon className="h-4 w-4" />
                  </ControlButton>
                );
              })}
              <Divider />
              <ControlButton label="Zoom out" disabled={zoom <= MIN_ZOOM} onClick={onZoomOut}>
                <Minus className="h-4 w-4" />
              </ControlButton>
              <span className="w-11 text-center text-xs text-text-secondary tabular-nums">{zoom}%</span>
              <ControlButton label="Zoom in" disabled={zoom >= MAX_ZOOM} onClick={onZoomIn}>
                <Plus className="h-4 w-4" />
              </ControlButton>
              <Divider />
              <ControlButton
                label="Reload"
                onClick={() =>
                  void confirmDiscard().then((discard) => {
                    if (discard) void readFiles();
                  })
                }
              >
                <RefreshCw className="h-4 w-4" />
              </ControlButton>
            </div>
          </div>
          {unsaved && styleEdited && (
            <p role="note" className="self-end rounded-lg bg-surface-float px-3 py-1.5 text-xs text-text-secondary">
              Style changes are not saved to the source files: the next site build replaces them.
            </p>
          )}
          {unsaved && structureEdited && (
            <p role="note" className="self-end rounded-lg bg-surface-float px-3 py-1.5 text-xs text-text-secondary">
              Deleted, moved and duplicated blocks are not saved to the source files: the next site build undoes them.
            </p>
          )}
          {diskConflict && (
            <div role="alert" className="flex flex-wrap items-center justify-end gap-2 self-end rounded-lg bg-warning/10 px-3 py-2 text-xs text-warning">
              <span>{diskChangeNotice(diskConflict.map((c) => c.file))}</span>
              <Button variant="secondary" size="sm" onClick={onKeepMine}>
                Keep My Edits
              </Button>
              <Button variant="secondary" size="sm" onClick={onTakeDisk}>
                Use Disk Version
              </Button>
            </div>
          )}
          {covering && rebuild && (
            <div
              role="status"
              className={cn(
                "flex flex-wrap items-center justify-end gap-2 self-end rounded-lg px-3 py-2 text-xs",
                rebuild.late ? "bg-warning/10 text-warning" : "bg-surface-float text-text-secondary",
              )}
            >
              <span>
                {!rebuild.late && <Loader2 className="mr-1.5 inline h-3.5 w-3.5 animate-spin align-[-3px]" aria-hidden />}
                {rebuild.late ? rebuildLateNotice(rebuildFiles) : rebuildNotice(rebuildFiles)}
              </span>
              {rebuild.late && (
                <>
                  <Button variant="secondary" size="sm" onClick={onLookAgain}>
                    Look Again
                  </Button>
                  <Button variant="secondary" size="sm" onClick={onEditOlderPage}>
                    Edit Older Page
                  </Button>
                </>
              )}
            </div>
          )}
          {saveError && (
            <div role="alert" className="self-end rounded-lg bg-destructive/10 px-3 py-2 text-xs text-destructive">
              {saveError}
            </div>
          )}
        </div>
        <div className="relative min-h-0 flex-1">
        <Preview
          ref={preview}
          store={store}
          selectedFolder={fileTree.selectedFolder}
          onElementSelect={(id, file, html, component) =>
            store.selectInCanvas(component, { elementId: id, sourceFile: file, elementHtml: html })
          }
          onElementDeselect={() => store.deselectInCanvas()}
          onElementEdit={onElementEdit}
          onPageShown={onPageShown}
          onPageFailed={() => {
            pageFiles.current = [];
            shownPageNow.current = null;
            setShownPage(null);
            store.select(NO_SELECTION);
            reloadSourceAfterPage();
          }}
          onCanvasRef={setCanvas}
        />
        {/* Over the canvas, not above it: a notice that appears during a click must not move
            the page under the pointer. */}
        {notice && (
          <div
            role="alert"
            className="absolute top-3 right-3 z-30 flex max-w-md items-start gap-2 rounded-lg border border-warning/40 bg-surface-float px-3 py-2 text-xs text-warning shadow-md"
          >
            <div className="min-w-0 flex-1 space-y-1">
              <p>{notice}</p>
              {unplacedText && (
                <p className="text-text-primary">
                  What you typed:{" "}
                  <span className="rounded bg-surface-warm px-1 break-words select-all">{unplacedText}</span>
                </p>
              )}
            </div>
            <button
              type="button"
              aria-label="Dismiss"
              title="Dismiss"
              onClick={() => store.setNotice(null)}
              className="shrink-0 rounded text-text-secondary hover:text-text-primary"
            >
              <X className="h-4 w-4" />
            </button>
          </div>
        )}
        {/* Over the page, the canvas's own controls included: a page that shows older text
            takes no edit. */}
        {covering && opening && (
          <div
            data-testid="opening-cover"
            role="status"
            aria-label="Opening the page"
            className="absolute inset-0 z-20 flex items-center justify-center bg-surface-canvas/60"
          >
            <Loader2 className="h-6 w-6 animate-spin text-text-secondary" aria-hidden />
          </div>
        )}
        {covering && rebuild && (
          <div
            data-testid="rebuild-cover"
            className="absolute inset-0 z-20 flex items-start justify-center bg-surface-canvas/60 pt-16"
          >
            <span className="flex items-center gap-2 rounded-lg bg-surface-float px-3 py-2 text-xs text-text-secondary shadow-md">
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
              Rebuilding the page
            </span>
          </div>
        )}
        <ToolbarHost
          editor={held ? null : (canvas?.model ?? null)}
          store={store}
          pageOptions={linkTargets}
          loadFont={(family) => {
            // The page's own families come from the preview; the toolbar's from their packages.
            preview.current?.loadFont(family);
            const doc = canvas?.document();
            if (doc) void loadFontInto(doc, family, CANVAS_WEIGHTS);
          }}
        />
        </div>
      </section>

      {rightOpen && (
        <aside
          className={cn(
            "flex flex-col border-l border-border bg-surface-panel",
            docked ? "relative w-80 min-w-64" : "absolute inset-y-0 right-0 z-40 w-80 shadow-xl",
          )}
        >
          <CollapseButton className="absolute top-2 left-2 z-10" onClick={() => setRightOpen(false)}>
            <PanelRightClose className="h-4 w-4" />
          </CollapseButton>
          <SourceEditor
            ref={source}
            ops={ops}
            store={store}
            elementId={elementId}
            sourceFile={sourceFile}
            getChunksForFile={(path) => preview.current?.getChunksForSourceFile(path) ?? []}
            readOnly={shownWait !== undefined && sourceFile !== null && shownWait.checks.has(sourceFile)}
            onSourceChange={onSourceChange}
            onChunkDeleted={(id) => changeFromSource(() => elements.markDeleted(id))}
            onActiveChunkChange={(id) => {
              // The canvas follows the store's selection.
              if (id) store.select({ ...store.selection, elementId: id });
            }}
          />
        </aside>
      )}
      {(!rightOpen || !docked) && (
        <Strip
          icon={<FileText className="h-4 w-4" />}
          label={sourceFile ? lastSegment(sourceFile) : ""}
          title={sourceFile ? `Show ${sourceFile}` : "No file selected"}
          disabled={!sourceFile}
          onClick={openRight}
        />
      )}
      {dialog}
      {quitQuestion}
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
        props.pressed && "bg-accent/20 text-accent-text",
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
