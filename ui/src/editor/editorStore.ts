// The visual editor's one store: the selection (the canvas's selected component among it), the
// source files with their chunk ranges, the text each mapped element shows, zoom, device and the
// unsaved state, and one record per page of the site (see PageRecord). The preview, the source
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
import { FetchSchedule, type FileCheck, type MappedElement, type PageWait } from "../views/editor/rebuildWait";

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

// An edited page as a save hands it out: its path (such as blog/index.html) and its whole HTML.
export interface DirtyHtmlPage {
  path: string;
  html: string;
}

// One page of the site as the editor knows it: what it showed of its source files, the HTML
// it holds with unsaved edits, and its wait for a build. The preview shows what the record
// holds; a page switch, a disk change and a save all go through the record.
export interface PageRecord {
  page: string;
  // What the page showed of each of its source files when it was last shown.
  shows: ReadonlyMap<string, MappedElement[]>;
  // The page with the user's edits, not saved yet.
  held: { html: string } | null;
  // When the page was first held, among all pages: a save keeps that order.
  heldAt: number;
  // The HTML handed to a save under way.
  handedOut: string | null;
  // The page as fetched or last saved, and its look then.
  fetched: string | null;
  look: string | null;
  // The disk versions of the files when the page was fetched (see EditorPages.versions).
  basis: ReadonlyMap<string, number>;
  // The held page changed its look, or its blocks, where it is built from source files.
  styleEdited: boolean;
  structureEdited: boolean;
  wait: PageWait | null;
}

const emptyRecord = (page: string): PageRecord => ({
  page,
  shows: new Map(),
  held: null,
  heldAt: 0,
  handedOut: null,
  fetched: null,
  look: null,
  basis: new Map(),
  styleEdited: false,
  structureEdited: false,
  wait: null,
});

// The page records, kept by the application for as long as it runs: a page waiting for its
// build still waits when the editor is opened again. The unsaved HTML goes with the editor
// view that held it.
export class EditorPages {
  records: ReadonlyMap<string, PageRecord> = new Map();
  // How often each source file changed on disk while the editor ran: a page fetched before a
  // change shows the file's older text.
  versions: ReadonlyMap<string, number> = new Map();
  heldCount = 0;
  // The site folder the records were made in (undefined until one is known): another
  // folder's pages share their paths.
  folder: string | null | undefined = undefined;
}

// What a serialised page looks like beyond its text: its style elements and the classes and
// style attributes of its markup (the body's included). Text typed in a mapped element
// reaches its source file; this does not.
export function lookOf(page: string): string {
  return [...page.matchAll(/\s(?:class|style)="[^"]*"|<style\b[^>]*>[\s\S]*?<\/style>/g)].map((m) => m[0]).join("\n");
}

// A page without the source ranges of its elements, which the editor writes from its own.
const withoutRanges = (page: string) => page.replace(/\sdata-source-(?:start|end)="[^"]*"/g, "");

export class EditorStore {
  selection: Selection = NO_SELECTION;
  // The component selected in the canvas (the one the toolbar and the overlays act on), and
  // the element id the canvas reported for it: a selection made elsewhere with another id is
  // one the canvas has yet to follow.
  selectedComponent: ModelComponent | null = null;
  canvasSelectedId: string | null = null;
  zoom = 100;
  device: DeviceKey = "desktop";
  // A page holds edits that are not saved yet; one of those changed its look, or its blocks,
  // where it is built from source files (the next build undoes that).
  pagesUnsaved = false;
  // Text is being typed in place in the canvas: the page takes it only when that typing ends,
  // but it is an edit from its first character.
  typing = false;
  styleEdited = false;
  structureEdited = false;
  // The last canvas edit that could not be written into its source, for the user to read, and
  // the text typed in it, kept for the user to copy ("" when nothing was typed).
  notice: string | null = null;
  unplacedText = "";
  // A drag in the canvas (a spacing handle, Move, an image pan) is under way: nothing around
  // the canvas may change its place until it ends.
  dragging = false;
  files: ReadonlyMap<string, SourceFile> = new Map();

  // The page records are held by whoever made the store, so that the waits outlast it (the
  // application keeps them while it runs); the pages held unsaved went with the view before.
  constructor(private readonly pages: EditorPages = new EditorPages()) {
    this.dropHeld();
  }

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

  // The pages' unsaved state as shown; the page records set it (see report()).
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
    this.report();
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

  // ---- Pages: one record each (see EditorPages) ----

  private record(page: string): PageRecord {
    return this.pages.records.get(page) ?? emptyRecord(page);
  }

  private setRecord(record: PageRecord) {
    const next = new Map(this.pages.records);
    next.set(record.page, record);
    this.pages.records = next;
  }

  // What the view shows of the held pages (the unsaved state, the notes on look and structure)
  // follows the records, except during a drag: what it shows around the canvas would move the
  // canvas under the pointer, so it follows when the drag ends.
  private report() {
    if (this.dragging) return;
    const held = [...this.pages.records.values()].filter((r) => r.held !== null);
    this.setUnsaved(held.length > 0);
    this.styleEdited = held.some((r) => r.styleEdited);
    this.structureEdited = held.some((r) => r.structureEdited);
  }

  private changedPages() {
    this.report();
    this.emit();
  }

  pageRecord(page: string): PageRecord | undefined {
    return this.pages.records.get(page);
  }

  // The page's unsaved HTML, if it holds any.
  heldHtml(page: string): string | undefined {
    return this.pages.records.get(page)?.held?.html;
  }

  // The page was fetched (not taken from its held HTML) and put into the canvas as `html`: an
  // edit that brings it back to this is no edit. It was fetched with the files as they are on
  // disk now.
  pageFetched(page: string, html: string) {
    const r = this.record(page);
    this.setRecord({ ...r, fetched: html, look: lookOf(html), basis: this.pages.versions });
    this.changedPages();
  }

  // The canvas of `page` serialises to `html` after an edit. A page that shows no more than it
  // was fetched with (its ranges aside: the editor writes them from its own) holds nothing;
  // `fromSources`: the page is built from source files, whose next build replaces its look.
  holdPage(page: string, html: string, fromSources: boolean) {
    const r = this.record(page);
    if (r.fetched !== null && withoutRanges(html) === withoutRanges(r.fetched)) {
      if (r.held === null) return;
      this.setRecord({ ...r, held: null, styleEdited: false, structureEdited: false });
    } else {
      const heldAt = r.held === null ? ++this.pages.heldCount : r.heldAt;
      const styleEdited = fromSources && r.look !== null && lookOf(html) !== r.look;
      this.setRecord({ ...r, held: { html }, heldAt, styleEdited, structureEdited: r.held === null ? false : r.structureEdited });
    }
    this.changedPages();
  }

  // Blocks were deleted, moved or copied on a page built from source files (its next build
  // undoes that), after the change reached its held HTML.
  pageStructureEdited(page: string) {
    const r = this.pages.records.get(page);
    if (!r || r.held === null || r.structureEdited) return;
    this.setRecord({ ...r, structureEdited: true });
    this.changedPages();
  }

  // The files the page shows that changed on disk after it was fetched.
  olderFiles(page: string): string[] {
    const r = this.pages.records.get(page);
    if (!r) return [];
    return [...r.shows.keys()].filter((f) => (this.pages.versions.get(f) ?? 0) !== (r.basis.get(f) ?? 0));
  }

  // The held pages to save, in the order they were first edited, and those held from before a
  // file they show changed on disk, which are never saved: the service would get their older
  // text back.
  pagesToSave(): { pages: DirtyHtmlPage[]; older: { path: string; files: string[] }[] } {
    const held = [...this.pages.records.values()].filter((r) => r.held !== null).sort((a, b) => a.heldAt - b.heldAt);
    const pages: DirtyHtmlPage[] = [];
    const older: { path: string; files: string[] }[] = [];
    for (const r of held) {
      const files = this.olderFiles(r.page);
      if (files.length > 0) {
        older.push({ path: r.page, files });
        continue;
      }
      pages.push({ path: r.page, html: r.held!.html });
      this.setRecord({ ...r, handedOut: r.held!.html });
    }
    return { pages, older };
  }

  // These pages are in the page cache as handed out: a page edited again since stays held.
  markPagesSaved(paths: string[]) {
    for (const path of paths) {
      const r = this.pages.records.get(path);
      if (!r || r.handedOut === null) continue;
      const saved = r.handedOut;
      const held = r.held?.html === saved ? null : r.held;
      this.setRecord({ ...r, fetched: saved, handedOut: null, held, ...(held === null ? { styleEdited: false, structureEdited: false } : {}) });
    }
    this.changedPages();
  }

  // The unsaved HTML of these pages (of every page when none are named) is dropped: each is
  // taken from the service when next shown.
  dropHeld(paths?: string[]) {
    for (const r of this.pages.records.values()) {
      if (paths && !paths.includes(r.page)) continue;
      if (r.held === null && r.handedOut === null) continue;
      this.setRecord({ ...r, held: null, handedOut: null, styleEdited: false, structureEdited: false });
    }
    this.changedPages();
  }

  // The files whose text the pages with unsaved HTML show: a change of one on disk is asked
  // about, as for the page on screen.
  heldPageFiles(): string[] {
    const files = new Set<string>();
    for (const r of this.pages.records.values()) if (r.held !== null) for (const f of r.shows.keys()) files.add(f);
    return [...files];
  }

  heldPagesShowing(file: string): string[] {
    return [...this.pages.records.values()].filter((r) => r.held !== null && r.shows.has(file)).map((r) => r.page);
  }

  // These files changed on disk: a page fetched before holds their older text.
  filesChanged(files: string[]) {
    const next = new Map(this.pages.versions);
    for (const f of files) next.set(f, (next.get(f) ?? 0) + 1);
    this.pages.versions = next;
  }

  // The user keeps their version over the disk's change of these files: the pages held from
  // before it may be saved as they are.
  keepHeld(files: string[]) {
    for (const r of this.pages.records.values()) {
      if (r.held === null || !files.some((f) => r.shows.has(f))) continue;
      const basis = new Map(r.basis);
      for (const f of files) basis.set(f, this.pages.versions.get(f) ?? 0);
      this.setRecord({ ...r, basis });
    }
    this.emit();
  }

  // The disk's text of these files is taken: every page showing one drops its unsaved HTML and
  // is taken again from the service. Returns those pages.
  takeFiles(files: string[]): string[] {
    const pages = [...new Set(files.flatMap((f) => this.heldPagesShowing(f)))];
    if (pages.length > 0) this.dropHeld(pages);
    return pages;
  }

  // The chunks a page last showed of a file (the page on screen's come from the canvas).
  shownChunks(file: string): SourceChunk[] {
    for (const r of this.pages.records.values()) {
      const elements = r.shows.get(file);
      if (elements) return elements.map(({ id, start, end }) => ({ id, start, end }));
    }
    return [];
  }

  get waits(): ReadonlyMap<string, PageWait> {
    const out = new Map<string, PageWait>();
    for (const r of this.pages.records.values()) if (r.wait) out.set(r.page, r.wait);
    return out;
  }

  waitOf(page: string | null): PageWait | undefined {
    return page === null ? undefined : (this.pages.records.get(page)?.wait ?? undefined);
  }

  private setWait(page: string, wait: PageWait | null) {
    const r = this.record(page);
    this.setRecord({ ...r, wait: wait && wait.checks.size > 0 ? wait : null });
  }

  // `file` was taken from disk while `page` showed its older text: the page waits until it
  // shows what `check` asks. It is being loaded again, and is looked for from the start.
  waitFor(page: string, file: string, check: FileCheck) {
    const wait = this.waitOf(page);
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
    for (const wait of this.waits.values()) {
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

  // The page is shown again and being checked: until then it says nothing of its wait (it may
  // have been built meanwhile), and it takes no edit.
  pageOpening(page: string) {
    const wait = this.waitOf(page);
    if (!wait || !wait.shown) return;
    this.setWait(page, { ...wait, shown: false });
    this.emit();
  }

  // The page was just shown: the files it shows the text of are no longer waited for; it
  // waits for the others, and says so.
  pageChecked(page: string, shows: (file: string, check: FileCheck) => boolean) {
    const wait = this.waitOf(page);
    if (!wait) return;
    const checks = new Map([...wait.checks].filter(([file, check]) => !shows(file, check)));
    this.setWait(page, { ...wait, checks, shown: true, built: false });
    this.emit();
  }

  // The service's page shows the files' text; the page is being loaded again with it.
  waitBuilt(page: string) {
    const wait = this.waitOf(page);
    if (!wait || wait.built) return;
    this.setWait(page, { ...wait, built: true });
    this.emit();
  }

  setWaitLate(page: string, late: boolean) {
    const wait = this.waitOf(page);
    if (!wait || wait.late === late) return;
    if (!late) wait.schedule.restart();
    this.setWait(page, { ...wait, late });
    this.emit();
  }

  endWait(page: string) {
    if (!this.waitOf(page)) return;
    this.setWait(page, null);
    this.emit();
  }

  // The page was shown with these elements of its source files.
  rememberPage(page: string, files: ReadonlyMap<string, MappedElement[]>) {
    this.setRecord({ ...this.record(page), shows: files });
  }

  // The pages last shown with elements of `file`, and those elements.
  pagesShowing(file: string): [string, MappedElement[]][] {
    const out: [string, MappedElement[]][] = [];
    for (const r of this.pages.records.values()) {
      const elements = r.shows.get(file);
      if (elements) out.push([r.page, elements]);
    }
    return out;
  }

  // The watched folder is `folder`: what was known of the pages of another one is dropped
  // (their paths are shared), their unsaved HTML aside.
  waitsInFolder(folder: string | null) {
    const before = this.pages.folder;
    this.pages.folder = folder;
    if (before === undefined || before === folder) return;
    const had = this.waits.size > 0;
    const next = new Map<string, PageRecord>();
    for (const r of this.pages.records.values()) {
      if (r.held !== null) next.set(r.page, { ...r, shows: new Map(), wait: null });
    }
    this.pages.records = next;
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
