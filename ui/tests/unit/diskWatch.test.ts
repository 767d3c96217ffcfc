import { DiskWatch, QUIET_POLLS, type DiskChange } from "../../src/views/editor/diskWatch";
import { EditorStore } from "../../src/editor/editorStore";

// A watch over one page built from a.md, with `disk` as the folder; `pageDirty`: that page
// holds unsaved edits.
function watchOf(disk: Record<string, string>, pageDirty = false) {
  const store = new EditorStore();
  store.rememberPage("index.html", new Map([["a.md", [{ id: "a-0", start: 0, end: 3, text: "one" }]]]));
  if (pageDirty) store.holdPage("index.html", "<html>edited</html>", false);
  const taken: DiskChange[][] = [];
  const asked: DiskChange[][] = [];
  const watch = new DiskWatch({
    store,
    read: (path) => (path in disk ? Promise.resolve(disk[path]!) : Promise.reject(new Error("gone"))),
    pageFiles: () => ["a.md"],
    pageChunks: () => [{ id: "a-0", start: 0, end: 3 }],
    take: (changes) => taken.push(changes),
    ask: (changes) => asked.push(changes),
  });
  return { store, watch, taken, asked };
}

const settleLook = async (watch: DiskWatch, now = false) => watch.settle(await watch.look(now));

describe("DiskWatch", () => {
  it("reads the files when the sync status moved, while a change waits, and every so many quiet polls", async () => {
    const disk = { "a.md": "one" };
    const { watch } = watchOf(disk);
    expect(watch.due("s1")).toBe(true);
    await watch.look();
    expect(watch.due("s1")).toBe(false);
    expect(watch.due("s2")).toBe(true);
    disk["a.md"] = "two";
    expect(await watch.look()).toEqual([]);
    // Seen once: the next poll reads again though the status stayed.
    expect(watch.due("s2")).toBe(true);
    const changes = await watch.look();
    expect(changes).toEqual([{ file: "a.md", text: "two", base: "one" }]);
    watch.settle(changes);
    const quiet = Array.from({ length: QUIET_POLLS }, () => watch.due("s2"));
    expect(quiet).toEqual([...Array<boolean>(QUIET_POLLS - 1).fill(false), true]);
  });

  it.each([
    ["nothing unsaved: the disk's text is taken", false, false, { taken: 1, asked: 0 }],
    ["the file's edits unsaved: the user is asked", true, false, { taken: 0, asked: 1 }],
    ["the page built on it unsaved: the user is asked", false, true, { taken: 0, asked: 1 }],
  ])("%s", async (_name, fileEdited, pageDirty, want) => {
    const disk = { "a.md": "one" };
    const { store, watch, taken, asked } = watchOf(disk, pageDirty);
    await store.load("a.md", () => Promise.resolve(disk["a.md"]), () => []);
    if (fileEdited) store.edit("a.md", 3, 3, "!");
    await watch.look();
    disk["a.md"] = "two";
    await settleLook(watch);
    expect([taken.length, asked.length]).toEqual([0, 0]);
    await settleLook(watch);
    expect({ taken: taken.length, asked: asked.length }).toEqual(want);
  });

  it("keeping the user's version makes the disk's text the base, so the next look finds nothing", async () => {
    const disk = { "a.md": "one" };
    const { store, watch, asked } = watchOf(disk);
    await store.load("a.md", () => Promise.resolve(disk["a.md"]), () => []);
    store.edit("a.md", 3, 3, "!");
    disk["a.md"] = "two";
    expect(await settleLook(watch, true)).toBe(true);
    watch.keepMine(asked[0]!);
    expect(store.file("a.md")).toMatchObject({ text: "one!", original: "two" });
    expect(await watch.look(true)).toEqual([]);
  });

  it("keeping a page built on a file the editor did not hold takes the file up with the page's text", async () => {
    const disk = { "a.md": "one" };
    const { store, watch, asked } = watchOf(disk, true);
    await watch.look();
    disk["a.md"] = "two";
    await settleLook(watch, true);
    watch.keepMine(asked[0]!);
    expect(store.file("a.md")).toEqual({ text: "one", original: "two", chunks: [{ id: "a-0", start: 0, end: 3 }] });
  });

  it("reads the files at the next poll after a page was shown, though the sync status stayed", async () => {
    const { watch } = watchOf({ "a.md": "one" });
    expect([watch.due("s1"), watch.due("s1")]).toEqual([true, false]);
    watch.lookSoon();
    expect([watch.due("s1"), watch.due("s1")]).toEqual([true, false]);
  });

  it("leaves a file that cannot be read alone", async () => {
    const { watch } = watchOf({});
    expect(await watch.look(true)).toEqual([]);
  });
});
