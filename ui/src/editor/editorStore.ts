// The visual editor's one store: the selection (the canvas's selected component among it), the
// source files with their chunk ranges, the text each mapped element shows, zoom, device and the
// unsaved state. The preview, the source
// pane, the tree and the toolbars read it through useEditorStore and change it through its
// methods, so each fact is kept in one place.
//
// Chunk ranges: the store holds the only ranges of a file once it has read the file. Every
// change of a file's text goes through edit(), whoever made it (typing in the source pane, a
// canvas edit, a save), and applies one rule: a chunk that ends at or before the change stays;
// the chunk that holds the change (for text added at a chunk's end: the chunk it was made in)
// moves its end by the change's length difference; every chunk after it moves both ends by
// that difference. The page's data-source-start/end attributes are
// written from these ranges (never read again), so a saved page carries them too.
import { useSyncExternalStore } from "react";
import type { ModelComponent } from "../canvas/model";
import { applyEditToChunks, growActiveChunk, growEdgeChunks, type SourceChunk, type SourceEdit } from "./chunkTracker";
import { FetchSchedule, PageWaits, type FileCheck, type MappedElement, type PageWait } from "../views/editor/rebuildWait";

export type DeviceKey = "desktop" | "tablet" | "mobile";

export const MIN_ZOOM = 25;
export const MAX_ZOOM = 200;
const ZOOM_STEP = 10;

// Zoom steps land on the tens, so coming back from the smallest zoom passes 100 % again
// (25 -> 30 -> ... -> 100) instead of running through 35, 45, ... 95, 105.
export const zoomedIn = (zoom: number) => Math.min(Math.floor(zoom / ZOOM_STEP) * ZOOM_STEP + ZOOM_STEP, MAX_ZOOM);
export const zoomedOut = (zoom: number) => Math.max(Math.ceil(zoom / ZOOM_STEP) * ZOOM_STEP - ZOOM_STEP, MIN_ZOOM);

export interface SourceFile {
  // The file's text as it is on disk, line ends included, with the edits made since.
  text: string;
  // What the file held when it was read or last written.
  original: string;
  chunks: SourceChunk[];
}

export interface Selection {
  elementId: string | null;
  // "" for an element that no source maps.
  sourceFile: string | null;
  elementHtml: string | null;
}

// What a mapped element shows while it agrees with its source.
export interface ShownElement {
  id: string;
  file: string;
  text: string;
  html: string;
}

export interface ModifiedFile {
  file: string;
  content: string;
  originalContent: string;
}

// Who made a change: text typed in the source pane (with its active chunk), or an edit of the
// element of chunk `owner`.
export type EditOrigin = { typed: true; activeId: string | null } | { typed?: false; owner: string };

export const NO_SELECTION: Selection = { elementId: null, sourceFile: null, elementHtml: null };

export class EditorStore {
  selection: Selection = NO_SELECTION;
  // The component selected in the canvas (the one the toolbar and the overlays act on), and
  // the element id the canvas reported for it: a selection made elsewhere with another id is
  // one the canvas has yet to follow.
  selectedComponent: ModelComponent | null = null;
  canvasSelectedId: string | null = null;
  zoom = 100;
  device: DeviceKey = "desktop";
  // The preview holds an edited page that is not saved yet.
  pagesUnsaved = false;
  // Text is being typed in place in the canvas: the page takes it only when that typing ends,
  // but it is an edit from its first character.
  typing = false;
  // The last canvas edit that could not be written into its source, for the user to read, and
  // the text typed in it, kept for the user to copy ("" when nothing was typed).
  notice: string | null = null;
  unplacedText = "";
  // A drag in the canvas (a spacing handle, Move, an image pan) is under way: nothing around
  // the canvas may change its place until it ends.
  dragging = false;
  files: ReadonlyMap<string, SourceFile> = new Map();

  // The pages that wait to be built again from files changed on disk: held by whoever made
  // the store, so that they outlast it (the application keeps them while it runs).
  constructor(private readonly rebuilds: PageWaits = new PageWaits()) {}

  private readonly listeners = new Set<() => void>();
  private readonly reads = new Map<string, Promise<SourceFile>>();
  private readonly shown = new Map<string, ShownElement>();
  private generation = 0;
  // Raised for one file when it is dropped: a read of it begun before is not kept.
  private readonly fileGenerations = new Map<string, number>();

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private emit() {
    for (const l of [...this.listeners]) l();
  }

  private setFile(path: string, file: SourceFile) {
    const next = new Map(this.files);
    next.set(path, file);
    this.files = next;
  }

  select(selection: Selection) {
    this.selection = selection;
    this.emit();
  }

  // A selection made in the canvas: the component, and what the rest of the editor shows of it.
  selectInCanvas(component: ModelComponent, selection: Selection) {
    this.selectedComponent = component;
    this.canvasSelectedId = selection.elementId;
    this.selection = selection;
    this.emit();
  }

  // The canvas has nothing selected any more; the source pane keeps its file, and the canvas
  // is not asked to select the element again.
  deselectInCanvas() {
    if (this.selectedComponent === null) return;
    this.selectedComponent = null;
    this.emit();
  }

  // The element the canvas should select to follow the store, or null when it already shows it.
  get selectionToFollow(): string | null {
    const id = this.selection.elementId;
    return id && id !== this.canvasSelectedId ? id : null;
  }

  setZoom(zoom: number) {
    this.zoom = zoom;
    this.emit();
  }

  setDevice(device: DeviceKey) {
    this.device = device;
    this.emit();
  }

  setUnsaved(unsaved: boolean) {
    if (this.pagesUnsaved === unsaved) return;
    this.pagesUnsaved = unsaved;
    this.emit();
  }

  setTyping(typing: boolean) {
    if (this.typing === typing) return;
    this.typing = typing;
    this.emit();
  }

  // The one unsaved state of the editor: an edited page (text, style, layout or link, in the
  // canvas or through the source pane), text being typed in the canvas, or an edited source
  // file not saved yet. It raises "Save Changes", and leaving it (another view, Reload) asks first.
  get unsaved(): boolean {
    return this.pagesUnsaved || this.typing || [...this.files.values()].some((f) => f.text !== f.original);
  }

  setDragging(dragging: boolean) {
    if (this.dragging === dragging) return;
    this.dragging = dragging;
    this.emit();
  }

  setNotice(notice: string | null, unplacedText = "") {
    this.notice = notice;
    this.unplacedText = notice === null ? "" : unplacedText;
    this.emit();
  }

  file(path: string): SourceFile | undefined {
    return this.files.get(path);
  }

  // The file as the store holds it, read once: its ranges come from the page shown when it is
  // first read and from the store's own edits after that.
  load(path: string, read: (path: string) => Promise<string>, pageChunks: () => SourceChunk[]): Promise<SourceFile> {
    const held = this.files.get(path);
    if (held) return Promise.resolve(held);
    const pending = this.reads.get(path);
    if (pending) return pending;
    const chunks = pageChunks();
    const generation = this.generation;
    const fileGeneration = this.fileGenerations.get(path) ?? 0;
    const reading = read(path).then(
      (text) => {
        if (this.reads.get(path) === reading) this.reads.delete(path);
        const now = this.files.get(path);
        if (now) return now;
        const file = { text, original: text, chunks };
        // A read that a reset or a drop overtook is handed out but not kept.
        if (generation === this.generation && fileGeneration === (this.fileGenerations.get(path) ?? 0)) {
          this.setFile(path, file);
          this.emit();
        }
        return file;
      },
      (error: unknown) => {
        if (this.reads.get(path) === reading) this.reads.delete(path);
        throw error;
      },
    );
    this.reads.set(path, reading);
    return reading;
  }

  // Replaces the text from `start` to `end` (offsets into the file's text) by `text` and
  // carries the ranges over the change. Text added at the end of the chunk it was made in (the
  // active chunk when typed) joins that chunk; typed text also joins the first or last chunk
  // when typed before or after all chunks.
  edit(path: string, start: number, end: number, text: string, origin?: EditOrigin): SourceFile | undefined {
    const file = this.files.get(path);
    if (!file) return undefined;
    const change: SourceEdit = { position: start, deleteCount: end - start, insertCount: text.length };
    let chunks = applyEditToChunks(file.chunks, change);
    if (origin) {
      const id = origin.typed ? origin.activeId : origin.owner;
      const endBefore = file.chunks.find((c) => c.id === id)?.end ?? -1;
      if (origin.typed) chunks = growEdgeChunks(chunks, change);
      chunks = growActiveChunk(chunks, id, change, endBefore);
    }
    const next = { ...file, text: file.text.slice(0, start) + text + file.text.slice(end), chunks };
    this.setFile(path, next);
    this.emit();
    return next;
  }

  modifiedFiles(): ModifiedFile[] {
    return [...this.files]
      .filter(([, f]) => f.text !== f.original)
      .map(([file, f]) => ({ file, content: f.text, originalContent: f.original }));
  }

  // The files now hold these texts.
  markSaved(saved: { file: string; content: string }[]) {
    for (const { file, content } of saved) {
      const f = this.files.get(file);
      if (f) this.setFile(file, { ...f, original: content });
    }
    this.emit();
    // A page waiting for a file saved from another page is built from what was saved.
    for (const { file, content } of saved) this.retextWaits(file, content);
  }

  // These files are read again when next needed (their text on disk changed); their unsaved
  // edits are dropped, every other file stays as it is.
  drop(paths: string[]) {
    const next = new Map(this.files);
    for (const path of paths) {
      next.delete(path);
      this.reads.delete(path);
      this.fileGenerations.set(path, (this.fileGenerations.get(path) ?? 0) + 1);
    }
    this.files = next;
    this.emit();
  }

  // The file's text on disk is now `disk`, and the text the editor shows stays: the next save
  // writes it over the disk's. A file not held is taken up with `text` (what the page shows
  // of it) and the page's `chunks`.
  rebase(path: string, disk: string, text: string, chunks: SourceChunk[]) {
    const held = this.files.get(path);
    this.setFile(path, held ? { ...held, original: disk } : { text, original: disk, chunks });
    this.emit();
  }

  // These files are read again when next needed, except those with unsaved edits: the disk's
  // text is what they were read with, so nothing is lost by keeping them.
  dropUnedited(paths: string[]) {
    this.drop(paths.filter((p) => {
      const f = this.files.get(p);
      return f === undefined || f.text === f.original;
    }));
  }

  get waits(): ReadonlyMap<string, PageWait> {
    return this.rebuilds.pages;
  }

  waitOf(page: string | null): PageWait | undefined {
    return page === null ? undefined : this.rebuilds.pages.get(page);
  }

  private setWait(page: string, wait: PageWait | null) {
    const next = new Map(this.rebuilds.pages);
    if (wait && wait.checks.size > 0) next.set(page, wait);
    else next.delete(page);
    this.rebuilds.pages = next;
  }

  // `file` was taken from disk while `page` showed its older text: the page waits until it
  // shows what `check` asks. It is being loaded again, and is looked for from the start.
  waitFor(page: string, file: string, check: FileCheck) {
    const wait = this.rebuilds.pages.get(page);
    const checks = new Map(wait?.checks ?? []);
    checks.set(file, check);
    const schedule = wait?.schedule ?? new FetchSchedule();
    schedule.restart();
    this.setWait(page, { page, checks, shown: false, built: false, late: false, schedule });
    this.emit();
  }

  // The file's text is now `text` (read from disk or saved): every page waiting for it waits
  // for that text, from what it showed before, and is looked for from the start.
  retextWaits(file: string, text: string) {
    let changed = false;
    for (const wait of this.rebuilds.pages.values()) {
      const check = wait.checks.get(file);
      if (!check || check.text === text) continue;
      const checks = new Map(wait.checks);
      checks.set(file, { ...check, text });
      wait.schedule.restart();
      this.setWait(wait.page, { ...wait, checks, late: false });
      changed = true;
    }
    if (changed) this.emit();
  }

  // The page was just shown: the files it shows the text of are no longer waited for; it
  // waits for the others, and says so.
  pageChecked(page: string, shows: (file: string, check: FileCheck) => boolean) {
    const wait = this.rebuilds.pages.get(page);
    if (!wait) return;
    const checks = new Map([...wait.checks].filter(([file, check]) => !shows(file, check)));
    this.setWait(page, { ...wait, checks, shown: true, built: false });
    this.emit();
  }

  // The service's page shows the files' text; the page is being loaded again with it.
  waitBuilt(page: string) {
    const wait = this.rebuilds.pages.get(page);
    if (!wait || wait.built) return;
    this.setWait(page, { ...wait, built: true });
    this.emit();
  }

  setWaitLate(page: string, late: boolean) {
    const wait = this.rebuilds.pages.get(page);
    if (!wait || wait.late === late) return;
    if (!late) wait.schedule.restart();
    this.setWait(page, { ...wait, late });
    this.emit();
  }

  endWait(page: string) {
    if (!this.rebuilds.pages.has(page)) return;
    this.setWait(page, null);
    this.emit();
  }

  // The page was shown with these elements of its source files.
  rememberPage(page: string, files: ReadonlyMap<string, MappedElement[]>) {
    const next = new Map(this.rebuilds.shownFiles);
    next.set(page, files);
    this.rebuilds.shownFiles = next;
  }

  // The pages last shown with elements of `file`, and those elements.
  pagesShowing(file: string): [string, MappedElement[]][] {
    const out: [string, MappedElement[]][] = [];
    for (const [page, files] of this.rebuilds.shownFiles) {
      const elements = files.get(file);
      if (elements) out.push([page, elements]);
    }
    return out;
  }

  // The watched folder is `folder`: waits made in another one are dropped.
  waitsInFolder(folder: string | null) {
    const before = this.rebuilds.folder;
    this.rebuilds.folder = folder;
    if (before === undefined || before === folder) return;
    const had = this.rebuilds.pages.size > 0;
    this.rebuilds.pages = new Map();
    this.rebuilds.shownFiles = new Map();
    if (had) this.emit();
  }

  // Every file is read again when next needed; unsaved source edits are dropped. The pages'
  // waits stay: a page still shows what it showed.
  reset() {
    this.generation++;
    this.files = new Map();
    this.reads.clear();
    this.shown.clear();
    this.notice = null;
    this.unplacedText = "";
    this.emit();
  }

  // The elements of a page just put into the canvas, as they show.
  pageShown(elements: ShownElement[]) {
    for (const e of elements) this.shown.set(e.id, e);
  }

  shownElement(id: string): ShownElement | undefined {
    return this.shown.get(id);
  }

  setShown(element: ShownElement) {
    this.shown.set(element.id, element);
  }
}

// Reads a part of the store and re-renders when it changes. The selector must return a value
// the store keeps (not a new object on every call).
export function useEditorStore<T>(store: EditorStore, select: (store: EditorStore) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store));
}
