import { EditorPages, EditorStore, zoomedIn, zoomedOut } from "../../src/editor/editorStore";
import { DomComponent } from "../fixtures/domModel";
import type { SourceChunk } from "../../src/editor/chunkTracker";
import { FETCH_POLLS, fileCheck, MAX_FETCHES } from "../../src/views/editor/rebuildWait";
import { DiskWatch, type DiskChange } from "../../src/views/editor/diskWatch";

// "# Intro" / "Text one" / "## Bake" / "- a\n- b", chunks over each block.
const FILE = "# Intro\n\nText one\n\n## Bake\n\n- a\n- b\n";
const CHUNKS: SourceChunk[] = [
  { id: "h1", start: 0, end: 7 },
  { id: "p", start: 9, end: 17 },
  { id: "h2", start: 19, end: 26 },
  { id: "ul", start: 28, end: 35 },
];

async function loaded() {
  const store = new EditorStore();
  await store.load("a.md", async () => FILE, () => CHUNKS);
  return store;
}
const ranges = (store: EditorStore) => store.file("a.md")!.chunks.map((c) => [c.id, c.start, c.end]);

describe("EditorStore: one set of ranges, shifted by every change of the text", () => {
  it.each([
    ["a word added at the end of the chunk it was made in", 7, 7, " again", [["h1", 0, 13], ["p", 15, 23], ["h2", 25, 32], ["ul", 34, 41]]],
    ["a word removed inside the second chunk", 13, 17, "", [["h1", 0, 7], ["p", 9, 13], ["h2", 15, 22], ["ul", 24, 31]]],
    ["text replaced in the last chunk", 30, 31, "apple", [["h1", 0, 7], ["p", 9, 17], ["h2", 19, 26], ["ul", 28, 39]]],
    ["a blank line added between chunks", 18, 18, "\n", [["h1", 0, 7], ["p", 9, 17], ["h2", 20, 27], ["ul", 29, 36]]],
  ])("%s", async (_name, start, end, text, want) => {
    const store = await loaded();
    store.edit("a.md", start, end, text, { owner: "h1" });
    expect(ranges(store)).toEqual(want);
  });

  it("places text typed after a later heading in that heading after a canvas edit moved it", async () => {
    const store = await loaded();
    // The canvas made "Text one" longer; then "!" is typed at the end of "## Bake".
    store.edit("a.md", 17, 17, " and two", { owner: "p" });
    const bake = store.file("a.md")!.chunks.find((c) => c.id === "h2")!;
    const after = store.edit("a.md", bake.end, bake.end, "!", { typed: true, activeId: "h2" })!;
    expect(after.text).toBe("# Intro\n\nText one and two\n\n## Bake!\n\n- a\n- b\n");
    expect(ranges(store)).toEqual([["h1", 0, 7], ["p", 9, 25], ["h2", 27, 35], ["ul", 37, 44]]);
    expect(after.text.slice(37, 44)).toBe("- a\n- b");
  });

  it("reads a file once; its ranges are never taken from the page again", async () => {
    const store = await loaded();
    store.edit("a.md", 0, 0, "X");
    let reads = 0;
    const again = await store.load("a.md", async () => (reads++, "other"), () => []);
    expect(reads).toBe(0);
    expect(again.chunks[0]).toEqual({ id: "h1", start: 0, end: 8 });
  });

  it("reads a file once for two callers at the same time", async () => {
    const store = new EditorStore();
    let reads = 0;
    const read = async () => (reads++, FILE);
    const [a, b] = await Promise.all([store.load("a.md", read, () => CHUNKS), store.load("a.md", read, () => CHUNKS)]);
    expect(reads).toBe(1);
    expect(a).toBe(b);
  });

  it("lists modified files until they are saved; a reset drops everything, also a read under way", async () => {
    const store = await loaded();
    expect(store.modifiedFiles()).toEqual([]);
    store.edit("a.md", 0, 1, "=");
    expect(store.modifiedFiles()).toEqual([{ file: "a.md", content: `=${FILE.slice(1)}`, originalContent: FILE }]);
    store.markSaved([{ file: "a.md", content: `=${FILE.slice(1)}` }]);
    expect(store.modifiedFiles()).toEqual([]);
    expect(ranges(store)[3]).toEqual(["ul", 28, 35]);

    let finish: (text: string) => void = () => {};
    const pending = store.load("b.md", () => new Promise<string>((r) => (finish = r)), () => []);
    store.reset();
    finish("late");
    await pending;
    expect(store.file("a.md")).toBeUndefined();
    expect(store.file("b.md")).toBeUndefined();
  });
});

describe("EditorStore: one unsaved state for pages and source files", () => {
  it.each([
    ["nothing edited", () => {}, false],
    ["an edited page in the preview", (s: EditorStore) => s.holdPage("index.html", "<p>edited</p>", false), true],
    ["an edited page saved", (s: EditorStore) => {
      s.holdPage("index.html", "<p>edited</p>", false);
      s.markPagesSaved(s.pagesToSave().pages.map((p) => p.path));
    }, false],
    ["a source file typed into", (s: EditorStore) => s.edit("a.md", 7, 7, "!", { typed: true, activeId: "h1" }), true],
    ["a source file typed into and back", (s: EditorStore) => {
      s.edit("a.md", 7, 7, "!", { typed: true, activeId: "h1" });
      s.edit("a.md", 7, 8, "", { typed: true, activeId: "h1" });
    }, false],
    ["a source file saved after its edit", (s: EditorStore) => {
      const f = s.edit("a.md", 7, 7, "!", { typed: true, activeId: "h1" })!;
      s.markSaved([{ file: "a.md", content: f.text }]);
    }, false],
    ["a source file edited, then every edit reset", (s: EditorStore) => {
      s.edit("a.md", 7, 7, "!", { typed: true, activeId: "h1" });
      s.reset();
    }, false],
  ])("%s", async (_name, change, want) => {
    const store = await loaded();
    change(store);
    expect(store.unsaved).toBe(want);
  });
});

describe("zoom steps", () => {
  it.each([
    [100, 110, 90],
    [25, 30, 25],
    [30, 40, 25],
    [35, 40, 30],
    [195, 200, 190],
    [200, 200, 190],
  ])("from %i %%: in %i, out %i", (from, wantIn, wantOut) => {
    expect([zoomedIn(from), zoomedOut(from)]).toEqual([wantIn, wantOut]);
  });

  it("comes back to 100 from the smallest zoom", () => {
    let z = 100;
    while (z > 25) z = zoomedOut(z);
    const seen = [];
    while (z < 100) seen.push((z = zoomedIn(z)));
    expect(seen).toEqual([30, 40, 50, 60, 70, 80, 90, 100]);
  });
});

describe("EditorStore: the canvas follows selections made elsewhere, never its own", () => {
  const clicked = DomComponent.of(document.createElement("p"));
  const at = (elementId: string | null) => ({ elementId, sourceFile: "index.md", elementHtml: null });
  it.each([
    ["nothing selected anywhere", [], null],
    ["a selection made in the canvas", [["canvas", "a"]], null],
    ["the source pane's caret in another block", [["canvas", "a"], ["pane", "b"]], "b"],
    ["the source pane's caret in the block the canvas shows", [["canvas", "a"], ["pane", "a"]], null],
    ["the canvas having followed the pane", [["pane", "b"], ["canvas", "b"]], null],
    ["a selection the canvas dropped", [["canvas", "a"], ["deselect", null]], null],
    ["a file chosen in the tree", [["canvas", "a"], ["pane", null]], null],
  ] as const)("%s", (_n, steps, want) => {
    const store = new EditorStore();
    for (const [who, id] of steps) {
      if (who === "canvas") store.selectInCanvas(clicked, at(id));
      else if (who === "pane") store.select(at(id));
      else store.deselectInCanvas();
    }
    expect(store.selectionToFollow).toBe(want);
  });

  it("holds the component the canvas selected until the canvas drops it", () => {
    const store = new EditorStore();
    store.selectInCanvas(clicked, at("a"));
    store.select(at("b"));
    expect(store.selectedComponent).toBe(clicked);
    store.deselectInCanvas();
    expect(store.selectedComponent).toBeNull();
    expect(store.selection.elementId).toBe("b");
  });
});

describe("EditorStore: each page waits for its own files until it shows their text on disk", () => {
  const check = (file: string, text: string) => fileCheck(file, text);
  // The homepage waits for a.md's text "A2": its files were taken while it showed "A1".
  const homeWaits = (waits = new EditorPages()) => {
    const store = new EditorStore(waits);
    store.waitsInFolder("/site");
    store.waitFor("index.html", "a.md", check("a.md", "A2"));
    return store;
  };
  // Each page that waits: its files with the text waited for, whether it said so, whether late.
  const waiting = (store: EditorStore) =>
    [...store.waits.values()].map((w) => [w.page, [...w.checks].map(([f, c]) => `${f}=${c.text}`), w.shown, w.late]);
  const showsNothing = () => false;

  it.each<[string, (store: EditorStore, waits: EditorPages) => EditorStore | void, unknown[]]>([
    ["taken, and another page chosen before it was shown again: it still waits", () => {}, [["index.html", ["a.md=A2"], false, false]]],
    [
      "shown again with the older text: it says so",
      (s) => s.pageChecked("index.html", showsNothing),
      [["index.html", ["a.md=A2"], true, false]],
    ],
    ["shown with the disk's text: the wait ends", (s) => s.pageChecked("index.html", () => true), []],
    ["another page shown: this one still waits", (s) => s.pageChecked("blog/index.html", () => true), [["index.html", ["a.md=A2"], false, false]]],
    [
      "another page's file taken while it waits: both wait",
      (s) => {
        s.pageChecked("index.html", showsNothing);
        s.waitFor("blog/index.html", "b.md", check("b.md", "B2"));
      },
      [["index.html", ["a.md=A2"], true, false], ["blog/index.html", ["b.md=B2"], false, false]],
    ],
    [
      "its file changed on disk again: it waits for the newer text, looked for afresh",
      (s) => {
        s.pageChecked("index.html", showsNothing);
        s.setWaitLate("index.html", true);
        s.retextWaits("a.md", "A3");
      },
      [["index.html", ["a.md=A3"], true, false]],
    ],
    [
      "its file saved from another page: it waits for the saved text",
      (s) => s.markSaved([{ file: "a.md", content: "A4" }]),
      [["index.html", ["a.md=A4"], false, false]],
    ],
    ["another file saved: nothing changes", (s) => s.markSaved([{ file: "b.md", content: "B4" }]), [["index.html", ["a.md=A2"], false, false]]],
    [
      "the editor left and opened again: the new store has the wait",
      (_s, waits) => new EditorStore(waits),
      [["index.html", ["a.md=A2"], false, false]],
    ],
    ["the editor's files read again (Reload, Reset): the wait stays", (s) => s.reset(), [["index.html", ["a.md=A2"], false, false]]],
    ["the same folder watched: the wait stays", (s) => s.waitsInFolder("/site"), [["index.html", ["a.md=A2"], false, false]]],
    ["another folder watched: its pages share the paths, so the wait ends", (s) => s.waitsInFolder("/other"), []],
    ["the user chose to edit the older page", (s) => s.endWait("index.html"), []],
  ])("%s", (_name, step, want) => {
    const waits = new EditorPages();
    const store = homeWaits(waits);
    const now = step(store, waits) ?? store;
    expect(waiting(now)).toEqual(want);
  });

  it("keeps the waits made before the first folder is known", () => {
    const store = new EditorStore();
    store.waitFor("index.html", "a.md", check("a.md", "A2"));
    store.waitsInFolder("/site");
    expect([...store.waits.keys()]).toEqual(["index.html"]);
  });

  it("remembers what each page showed of its files, until another folder is watched", () => {
    const waits = new EditorPages();
    const store = new EditorStore(waits);
    const shown = [{ id: "p1", start: 0, end: 5, text: "Hello" }];
    store.waitsInFolder("/site");
    store.rememberPage("index.html", new Map([["a.md", shown]]));
    store.rememberPage("blog/index.html", new Map([["b.md", []]]));
    store.rememberPage("index.html", new Map([["a.md", shown]]));
    expect(store.pagesShowing("a.md")).toEqual([["index.html", shown]]);
    expect(new EditorStore(waits).pagesShowing("b.md")).toEqual([["blog/index.html", []]]);
    store.waitsInFolder("/other");
    expect(store.pagesShowing("a.md")).toEqual([]);
  });

  it("looks for a page from the start when its file is taken again", () => {
    const store = homeWaits();
    const { schedule } = store.waitOf("index.html")!;
    for (let i = 0; i < FETCH_POLLS * MAX_FETCHES; i++) schedule.step();
    expect(schedule.step()).toBe("late");
    store.waitFor("index.html", "a.md", check("a.md", "A3"));
    const again = store.waitOf("index.html")!.schedule;
    expect(Array.from({ length: FETCH_POLLS }, () => again.step()).at(-1)).toBe("fetch");
  });

  it("drops only the files without unsaved edits when a page is built", async () => {
    const store = new EditorStore();
    await store.load("a.md", async () => "A", () => []);
    await store.load("b.md", async () => "B", () => []);
    store.edit("b.md", 1, 1, "!");
    store.dropUnedited(["a.md", "b.md"]);
    expect([...store.files.keys()]).toEqual(["b.md"]);
    expect(store.file("b.md")!.text).toBe("B!");
  });
});

describe("EditorStore: one record per page, whichever page is on screen", () => {
  // About shows about.md, Visit shows visit.md; `style` leaves an unsaved change of look, `look`
  // only rewrites the ranges the editor writes from its own; `disk` changes a file, seen by two
  // looks of the folder; `take` and `keep` answer the question about it.
  const PAGES: Record<string, string> = { about: "about.md", visit: "visit.md" };
  const fetched = (page: string) =>
    `<html><body class="a"><div id="${page}-0" data-source-file="${PAGES[page]}" data-source-start="0" data-source-end="2">${page}</div></body></html>`;
  type Step = "poll" | "take" | "keep" | "save" | `${"show" | "style" | "look"} ${string}` | `disk ${string}`;

  async function run(steps: Step[]) {
    const disk: Record<string, string> = { "about.md": "A1", "visit.md": "V1" };
    const store = new EditorStore(new EditorPages());
    let onScreen = "";
    const asked: string[] = [];
    const taken: string[] = [];
    const saved: string[][] = [];
    let question: DiskChange[] = [];
    const watch = new DiskWatch({
      store,
      read: async (path) => disk[path]!,
      pageFiles: () => (onScreen ? [PAGES[onScreen]!] : []),
      pageChunks: (path) => store.shownChunks(path),
      take: (changes) => taken.push(...changes.map((c) => c.file)),
      ask: (changes) => {
        asked.push(...changes.map((c) => c.file));
        question = changes;
      },
    });
    const poll = async () => watch.settle(await watch.look());
    for (const step of steps) {
      const [op, arg = ""] = step.split(" ");
      if (op === "show") {
        onScreen = arg;
        if (store.heldHtml(arg) === undefined) store.pageFetched(arg, fetched(arg));
        store.rememberPage(arg, new Map([[PAGES[arg]!, [{ id: `${arg}-0`, start: 0, end: 2, text: arg }]]]));
      } else if (op === "style") {
        store.holdPage(arg, (store.heldHtml(arg) ?? fetched(arg)).replace('class="a"', 'class="b"'), true);
      } else if (op === "look") {
        store.holdPage(arg, fetched(arg).replace('data-source-end="2"', 'data-source-end="3"'), true);
      } else if (op === "disk") {
        disk[arg] = `${disk[arg]}!`;
        await poll();
        await poll();
      } else if (op === "poll") {
        await poll();
      } else if (op === "take") {
        watch.takeDisk(question);
      } else if (op === "keep") {
        watch.keepMine(question);
      } else if (op === "save") {
        const { pages } = store.pagesToSave();
        saved.push(pages.map((p) => p.path));
        store.markPagesSaved(pages.map((p) => p.path));
      }
    }
    const { pages, older } = store.pagesToSave();
    const held = Object.keys(PAGES).filter((p) => store.heldHtml(p) !== undefined);
    return { asked, taken, saved, held, save: pages.map((p) => p.path), older, unsaved: store.unsaved, style: store.styleEdited };
  }

  it.each<[string, Step[], Partial<Awaited<ReturnType<typeof run>>>]>([
    [
      "a page edited and left: its file changed on disk while another page is shown is asked about, and it is not saved until answered",
      ["show about", "poll", "style about", "show visit", "poll", "disk about.md"],
      { asked: ["about.md"], taken: [], held: ["about"], save: [], older: [{ path: "about", files: ["about.md"] }], unsaved: true },
    ],
    [
      "the same, the disk's version taken: the page drops its edits and is taken again from the service",
      ["show about", "poll", "style about", "show visit", "poll", "disk about.md", "take"],
      { asked: ["about.md"], taken: ["about.md"], held: [], save: [], older: [], unsaved: false, style: false },
    ],
    [
      "the same, the user's version kept: the page is saved as it is",
      ["show about", "poll", "style about", "show visit", "poll", "disk about.md", "keep"],
      { asked: ["about.md"], taken: [], held: ["about"], save: ["about"], older: [] },
    ],
    [
      "the page on screen edited, its file changed: asked, as before",
      ["show about", "poll", "style about", "disk about.md"],
      { asked: ["about.md"], held: ["about"], save: [], older: [{ path: "about", files: ["about.md"] }] },
    ],
    [
      // Nothing to settle: About is fetched again when next shown.
      "another page edited, a page holding nothing changed on disk: no question",
      ["show about", "poll", "show visit", "style visit", "disk about.md"],
      { asked: [], taken: [], held: ["visit"], save: ["visit"], older: [] },
    ],
    [
      "a page edited and saved, then its file changed: nothing held, no question",
      ["show about", "poll", "style about", "save", "show visit", "disk about.md"],
      { asked: [], taken: [], saved: [["about"]], held: [], unsaved: false },
    ],
    [
      "a page on screen taken from disk, then edited once fetched again: saved",
      ["show about", "poll", "disk about.md", "show visit", "show about", "style about"],
      { asked: [], taken: ["about.md"], held: ["about"], save: ["about"], older: [] },
    ],
    [
      "two pages edited, each left in turn: saved in the order they were first edited",
      ["show visit", "style visit", "show about", "style about", "show visit", "style visit"],
      { held: ["about", "visit"], save: ["visit", "about"], unsaved: true, style: true },
    ],
    [
      "a page only looked at (the editor wrote its ranges): nothing to save",
      ["show about", "look about", "show visit", "look visit"],
      { held: [], save: [], unsaved: false, style: false },
    ],
    [
      "a page edited back to what it was fetched as: nothing to save",
      ["show about", "style about", "look about"],
      { held: [], save: [], unsaved: false },
    ],
  ])("%s", async (_name, steps, want) => {
    const got = await run(steps);
    expect(Object.fromEntries(Object.keys(want).map((k) => [k, got[k as keyof typeof got]]))).toEqual(want);
  });

  it("holds the unsaved state shown during a drag and shows it when the drag ends", () => {
    const store = new EditorStore();
    store.setDragging(true);
    store.holdPage("index.html", "<p>moved</p>", false);
    expect(store.unsaved).toBe(false);
    store.setDragging(false);
    expect(store.unsaved).toBe(true);
  });

  it("keeps a page edited after its HTML was handed to a save", () => {
    const store = new EditorStore();
    store.holdPage("index.html", "<p>one</p>", false);
    const { pages } = store.pagesToSave();
    store.holdPage("index.html", "<p>two</p>", false);
    store.markPagesSaved(pages.map((p) => p.path));
    expect(store.heldHtml("index.html")).toBe("<p>two</p>");
    expect(store.pageRecord("index.html")!.fetched).toBe("<p>one</p>");
  });

  it("drops the unsaved pages when the editor is opened again, and keeps the waits and what each page showed", () => {
    const pages = new EditorPages();
    const store = new EditorStore(pages);
    store.rememberPage("index.html", new Map([["a.md", []]]));
    store.holdPage("index.html", "<p>edited</p>", false);
    store.waitFor("blog/index.html", "b.md", fileCheck("b.md", "B2"));
    const again = new EditorStore(pages);
    expect([again.heldHtml("index.html"), again.unsaved]).toEqual([undefined, false]);
    expect([...again.waits.keys()]).toEqual(["blog/index.html"]);
    expect(again.pagesShowing("a.md")).toEqual([["index.html", []]]);
  });
});
