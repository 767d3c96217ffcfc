// The source files the open editor is built on, compared with the folder every few seconds: a
// file changed there (another editor, git) shows at once where the editor holds nothing unsaved
// of it; where it does (the file's text, or any page showing it, on screen or not), the user
// chooses between their version and the disk's. So a save never writes a page or a file older
// than the disk's without the user having chosen it.
import type { EditorStore } from "../../editor/editorStore";
import type { SourceChunk } from "../../editor/chunkTracker";
import type { SyncStatus } from "../../lib/commands";

export const DISK_POLL_MS = 2000;
// The files are read when the watched folder's sync status moved (a pass ran after a change in
// the folder), and otherwise every this many polls: reading them logs a line each time.
export const QUIET_POLLS = 15;

// What of the sync status moves when the watched folder handles a change.
export const statusMark = (s: SyncStatus) =>
  JSON.stringify([s.is_watching, s.is_syncing, s.pending_files, s.synced_files, s.refused_files, s.last_sync]);

// A file whose text on disk is no longer the one the editor is built on.
export interface DiskChange {
  file: string;
  text: string;
  // The text the editor was built on.
  base: string;
}

export interface DiskWatchHost {
  store: EditorStore;
  read(path: string): Promise<string>;
  // The source files of the page in the canvas.
  pageFiles(): string[];
  // What the page in the canvas (or, for another file, the page last shown with it) shows of a
  // file: its chunks.
  pageChunks(path: string): SourceChunk[];
  // The editor shows the disk's text of these files (and the page built from them) from now on.
  take(changes: DiskChange[]): void;
  // These files changed on disk where the editor holds unsaved edits of them.
  ask(changes: DiskChange[]): void;
}

const modified = (store: EditorStore, path: string) => {
  const f = store.file(path);
  return f !== undefined && f.text !== f.original;
};

export class DiskWatch {
  // The disk's text of each file as the editor last took it, for files the store does not hold
  // (the store's own `original` counts for the others).
  private readonly seen = new Map<string, string>();
  // A change seen once: it is acted on when the next look finds the same text, so a file written
  // in steps, and the page the watched folder forwards the edit into, have settled by then.
  private readonly pending = new Map<string, string>();

  private status: string | null = null;
  private quietPolls = 0;

  constructor(private readonly host: DiskWatchHost) {}

  // Everything is looked at afresh (the editor read its files and page again).
  forget() {
    this.seen.clear();
    this.pending.clear();
  }

  // A page was just shown: the next poll reads its files, so that a change of them on disk is
  // told from the text the page was built on, whichever page is shown by then.
  lookSoon() {
    this.status = null;
  }

  // Whether a poll that found the sync status `mark` ("" when it could not be had) reads the
  // files: when it moved, while a change waits to be seen again, and now and then regardless
  // (a folder not watched).
  due(mark: string): boolean {
    const moved = mark !== this.status;
    this.status = mark;
    if (moved || this.pending.size > 0 || ++this.quietPolls >= QUIET_POLLS) {
      this.quietPolls = 0;
      return true;
    }
    return false;
  }

  // Reads every file the editor is built on and returns the changes to act on: those seen
  // twice, or with `now` (before a save) at once. A file that cannot be read is left alone.
  async look(now = false): Promise<DiskChange[]> {
    const { store } = this.host;
    const files = [...new Set([...this.host.pageFiles(), ...store.heldPageFiles(), ...store.files.keys()])];
    const changes: DiskChange[] = [];
    for (const file of files) {
      let text: string;
      try {
        text = await this.host.read(file);
      } catch {
        continue;
      }
      const base = store.file(file)?.original ?? this.seen.get(file);
      if (base === undefined || text === base) {
        this.seen.set(file, text);
        this.pending.delete(file);
        continue;
      }
      if (!now && this.pending.get(file) !== text) {
        this.pending.set(file, text);
        continue;
      }
      changes.push({ file, text, base });
    }
    return changes;
  }

  // Takes the disk's text where nothing unsaved is built on the file; asks about the rest.
  // Returns whether the user is asked.
  settle(changes: DiskChange[]): boolean {
    const { store } = this.host;
    const conflict = (c: DiskChange) => modified(store, c.file) || store.heldPagesShowing(c.file).length > 0;
    // Every page fetched before holds the files' older text from now on.
    store.filesChanged(changes.map((c) => c.file));
    const taken = changes.filter((c) => !conflict(c));
    const asked = changes.filter(conflict);
    if (taken.length > 0) this.takeDisk(taken);
    if (asked.length > 0) this.host.ask(asked);
    return asked.length > 0;
  }

  // The disk's version: the files' unsaved edits, and the unsaved pages showing them, are
  // dropped; they are shown from disk.
  takeDisk(changes: DiskChange[]) {
    for (const c of changes) this.took(c);
    this.host.store.takeFiles(changes.map((c) => c.file));
    this.host.take(changes);
  }

  // The user's version stays, and the next save writes it over the disk's: the disk's text
  // becomes what the file was opened with. A file the editor did not hold keeps what the page
  // shows of it, the text the editor was built on; the pages held unsaved stay as they are.
  keepMine(changes: DiskChange[]) {
    const { store } = this.host;
    store.keepHeld(changes.map((c) => c.file));
    for (const c of changes) {
      const before = this.seen.get(c.file);
      if (store.file(c.file) || before !== undefined) {
        store.rebase(c.file, c.text, before ?? c.text, this.host.pageChunks(c.file));
      }
      this.took(c);
    }
  }

  private took(c: DiskChange) {
    this.seen.set(c.file, c.text);
    this.pending.delete(c.file);
  }
}
