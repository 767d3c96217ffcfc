import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useImperativeHandle } from "react";
import {
  diskChangeNotice,
  EditorView,
  olderPagesNotice,
  rebuildLateNotice,
  rebuildNotice,
  uncheckedEditNotice,
  unplacedEditNotice,
} from "../../src/views/editor/EditorView";
import { FETCH_POLLS, MAX_FETCHES } from "../../src/views/editor/rebuildWait";
import { QUIT_REQUESTED_EVENT, QUIT_TITLE, SAVE_WAITS_FOR_REBUILD } from "../../src/views/editor/QuitQuestion";
import { pageOptions } from "../../src/views/editor/pageOptions";
import type { DirtyHtmlPage, PreviewBinding, PreviewProps } from "../../src/views/editor/previewContract";
import { EditorPages, useEditorStore, type ShownElement } from "../../src/editor/editorStore";
import type { SourceChunk } from "../../src/editor/chunkTracker";
import { DomComponent } from "../fixtures/domModel";
import { ops } from "./chunkFakes";
import { installBridge, type FakeBridge, type FakeHandler } from "./fakes";

describe("page options", () => {
  it.each([
    ["only Home without files", [], [["/", "Home"]]],
    [
      "one option per folder with a page; built and hidden folders skipped",
      ["index.html", "blog/_page.txt", "blog/index.md", "_site/index.html", "docs/guide.md"],
      [["/", "Home"], ["/blog", "/blog"]],
    ],
    [
      "sorted by value after Home",
      ["z/index.md", "a/b/_page.txt", ".git/index.html", "_system/x/index.html", "m/notindex.html", "a/index.html"],
      [["/", "Home"], ["/a", "/a"], ["/a/b", "/a/b"], ["/z", "/z"]],
    ],
  ])("%s", (_name, paths, expected) => {
    expect(pageOptions(paths.map((path) => ({ path }))).map((o) => [o.value, o.label])).toEqual(expected);
  });
});

// A preview that the test drives: it reports what the test tells it to and records what the view asks.
interface FakePreviewControl {
  props: PreviewProps;
  asked: unknown[][];
  elements: unknown[][];
  // What each canvas element holds, as the view last set it.
  content: Map<string, string>;
  // The zoom and device the preview shows.
  shown: { zoom: number; device: string };
  // The chunks of each source file on the page.
  chunks: Record<string, SourceChunk[]>;
}

// A component selected in the canvas.
const component = () => DomComponent.of(document.createElement("p"));

function fakeBinding(): { binding: PreviewBinding; control: FakePreviewControl } {
  const control: FakePreviewControl = {
    props: undefined!,
    asked: [],
    elements: [],
    content: new Map(),
    shown: { zoom: 0, device: "" },
    chunks: { "blog/post.md": [{ id: "p1", start: 0, end: 5 }] },
  };
  function Preview(props: PreviewProps) {
    control.props = props;
    control.shown = {
      zoom: useEditorStore(props.store, (s) => s.zoom),
      device: useEditorStore(props.store, (s) => s.device),
    };
    useImperativeHandle(props.ref, () => ({
      loadFont: () => {},
      getChunksForSourceFile: (path: string) => control.chunks[path] ?? [],
      reloadPage: () => control.asked.push(["reload"]),
    }));
    return <div>Canvas of {props.selectedFolder ?? "Homepage"}</div>;
  }
  const binding: PreviewBinding = {
    Preview,
    ops,
    elements: () => ({
      replaceContent: (id, html) => {
        control.elements.push(["content", id, html]);
        control.content.set(id, html);
      },
      restoreContent: (id, html) => {
        control.elements.push(["content", id, html]);
        control.content.set(id, html);
      },
      restoreBlocks: (id, _html, blocks) => control.elements.push(["restored", id, [...blocks]]),
      keepContent: (id) => control.elements.push(["kept", id]),
      settled: () => Promise.resolve(),
      markDeleted: (id) => control.elements.push(["deleted", id]),
      selectAndReveal: (id) => control.elements.push(["select", id]),
      contentOf: (id) => {
        const html = control.content.get(id);
        return html === undefined ? null : { html, text: html.replace(/<[^>]*>/g, "") };
      },
      setRanges: (chunks) => control.elements.push(["ranges", chunks.map((c) => [c.id, c.start, c.end])]),
    }),
  };
  return { binding, control };
}

const manifest = ["index.html", "blog/index.html", "blog/post.md"].map((path) => ({
  path,
  size: 1,
  hash: null,
  uploaded_at: null,
  status: "synced",
}));

// The folder is looked at only when a test asks for it (`diskPollMs`), so that the calls each
// test expects are all there are.
// Each test has page records of its own; a test that leaves the editor and comes back passes
// them on.
function setup(handlers: Record<string, FakeHandler> = {}, diskPollMs = 3_600_000, pages = new EditorPages()) {
  const bridge = installBridge({
    get_manifest: () => manifest,
    sync_project_structure: () => ({ version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: [] }),
    read_local_source_file: () => "Hello world",
    cache_site_page: () => null,
    trigger_sync: () => null,
    ...handlers,
  });
  const { binding, control } = fakeBinding();
  const authErrors: unknown[] = [];
  const view = render(<EditorView onAuthError={(e) => authErrors.push(e)} binding={binding} diskPollMs={diskPollMs} pages={pages} />);
  return { bridge, control, authErrors, pages, unmount: view.unmount };
}

// The folder is looked at every POLL ms of a fake clock. The clock also moves with real time, so
// the testing library's waits go on; where a test waits for what the polls do, it moves the
// clock a poll at a time, so a loaded machine takes as many polls as an idle one.
const POLL = 50;
function fakeClock() {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  return userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
}

// Polls until `check` passes (each poll's calls are answered before the next).
async function pollUntil(check: () => void, polls = 200) {
  for (let i = 0; ; i++) {
    try {
      check();
      return;
    } catch (e) {
      if (i >= polls) throw e;
    }
    await act(() => vi.advanceTimersByTimeAsync(POLL));
  }
}

// The pages edited in the canvas: each page's record holds its HTML.
async function withDirtyPages(control: FakePreviewControl, pages: DirtyHtmlPage[]) {
  await screen.findByText("Canvas of Homepage");
  act(() => {
    for (const p of pages) control.props.store.holdPage(p.path, p.html, false);
  });
}
const held = (control: FakePreviewControl) =>
  [...["index.html", "blog/index.html"]].filter((p) => control.props.store.heldHtml(p) !== undefined);

const PAGES = [
  { path: "index.html", html: "<html>home</html>" },
  { path: "blog/index.html", html: "<html>blog</html>" },
];

describe("EditorView", () => {
  it("shows the read error with Try Again, and passes it to the auth-error rule", async () => {
    let fail = true;
    const { authErrors } = setup({
      get_manifest: () => {
        if (fail) throw "Not authenticated";
        return manifest;
      },
    });
    expect(await screen.findByText("Something went wrong")).toBeInTheDocument();
    expect(screen.getByText("Could not open the page: your session has ended. Sign in again.")).toBeInTheDocument();
    expect(authErrors).toEqual(["Not authenticated"]);
    fail = false;
    await userEvent.click(screen.getByRole("button", { name: "Try Again" }));
    expect(await screen.findByText("Canvas of Homepage")).toBeInTheDocument();
    expect(screen.getByText("Pages")).toBeInTheDocument();
  });

  it("hands the chosen folder to the preview", async () => {
    setup();
    const user = userEvent.setup();
    await user.click(await screen.findByText("blog"));
    expect(screen.getByText("Canvas of blog")).toBeInTheDocument();
    await user.click(screen.getByText("Homepage"));
    expect(screen.getByText("Canvas of Homepage")).toBeInTheDocument();
  });

  it("saves every dirty page in order, then starts a sync", async () => {
    const { bridge, control } = setup();
    await withDirtyPages(control, PAGES);
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Save Changes" })).toBeNull());
    expect(bridge.calls.filter((c) => c.cmd === "cache_site_page" || c.cmd === "trigger_sync")).toEqual([
      { cmd: "cache_site_page", args: { path: "index.html", html: "<html>home</html>" } },
      { cmd: "cache_site_page", args: { path: "blog/index.html", html: "<html>blog</html>" } },
      { cmd: "trigger_sync", args: {} },
    ]);
    expect(held(control)).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows which pages could not be cached, keeps them all dirty and starts no sync", async () => {
    const { bridge, control, authErrors } = setup({
      cache_site_page: (a) => {
        if (a.path === "blog/index.html") throw "Server error: 500";
        return null;
      },
    });
    await withDirtyPages(control, PAGES);
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    const text = "Failed to cache HTML pages: blog/index.html: Server error: 500";
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(authErrors).toEqual([text]);
    expect(bridge.names().filter((n) => n === "cache_site_page")).toHaveLength(2);
    expect(bridge.names()).not.toContain("trigger_sync");
    expect(held(control)).toEqual(["index.html", "blog/index.html"]);
    expect(screen.getByRole("button", { name: "Save Changes" })).toBeInTheDocument();
  });

  it("never saves a page held from before a file it shows changed on disk; saves the others and says so", async () => {
    const { bridge, control } = setup();
    await screen.findByText("Canvas of Homepage");
    act(() => {
      const { store } = control.props;
      store.pageFetched("index.html", "<html>as fetched</html>");
      store.rememberPage("index.html", new Map([["index.md", []]]));
      store.filesChanged(["index.md"]);
    });
    await withDirtyPages(control, PAGES);
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      olderPagesNotice([{ path: "index.html", files: ["index.md"] }]),
    );
    expect(bridge.calls.filter((c) => c.cmd === "cache_site_page" || c.cmd === "trigger_sync")).toEqual([
      { cmd: "cache_site_page", args: { path: "blog/index.html", html: "<html>blog</html>" } },
      { cmd: "trigger_sync", args: {} },
    ]);
    expect(held(control)).toEqual(["index.html"]);
  });

  it("shows a failed sync after the pages were cached", async () => {
    const { control, authErrors } = setup({
      trigger_sync: () => {
        throw "No folder selected";
      },
    });
    await withDirtyPages(control, PAGES.slice(0, 1));
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("No folder selected");
    expect(authErrors).toEqual(["No folder selected"]);
    expect(screen.queryByRole("button", { name: "Save Changes" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Reset" })).toBeNull();
  });

  const requestQuit = () =>
    act(() => {
      window.dispatchEvent(new CustomEvent("kelvo-event", { detail: { event: QUIT_REQUESTED_EVENT, payload: null } }));
    });

  it.each([
    ["quits once the page is cached and the sync started", {}, null],
    [
      "stays when a page could not be cached, showing why",
      {
        cache_site_page: () => {
          throw "Server error: 500";
        },
      },
      "Failed to cache HTML pages: index.html: Server error: 500",
    ],
  ])("Save and Quit in the quit question %s", async (_name, handlers: Record<string, FakeHandler>, failure) => {
    const { bridge, control } = setup({ ...handlers, "app.set_unsaved_edits": () => null, "app.quit": () => null });
    await withDirtyPages(control, PAGES.slice(0, 1));
    await waitFor(() => expect(bridge.calls).toContainEqual({ cmd: "app.set_unsaved_edits", args: { unsaved: true } }));
    requestQuit();
    const question = await screen.findByRole("alertdialog", { name: QUIT_TITLE });
    await userEvent.click(within(question).getByRole("button", { name: "Save and Quit" }));
    if (failure === null) {
      await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
      await waitFor(() => expect(bridge.names()).toContain("app.quit"));
      expect(bridge.names().filter((n) => ["cache_site_page", "trigger_sync", "app.quit"].includes(n))).toEqual([
        "cache_site_page",
        "trigger_sync",
        "app.quit",
      ]);
      return;
    }
    // The question stays and says why; the editor shows it too, once the question is left.
    expect((await within(question).findByRole("alert")).textContent).toBe(failure);
    await userEvent.click(within(question).getByRole("button", { name: "Keep Editing" }));
    expect(screen.getByRole("alert")).toHaveTextContent(failure);
    expect(screen.getByRole("button", { name: "Save Changes" })).toBeInTheDocument();
    expect(bridge.names()).not.toContain("app.quit");
  });

  // The source pane holds "Hello world" of blog/post.md with "!" typed after "Hello".
  async function withSourceEdit(control: FakePreviewControl, user = userEvent.setup()) {
    await screen.findByText("Canvas of Homepage");
    act(() => control.props.onElementSelect("p1", "blog/post.md", "<p>Hello</p>", component()));
    const area = await screen.findByRole("textbox", { name: "Markdown source" });
    await waitFor(() => expect(area).toHaveValue("Hello world"));
    await user.type(area, "!", { initialSelectionStart: 5, initialSelectionEnd: 5 });
    expect(screen.getByText("Unsaved Edits")).toBeInTheDocument();
    await withDirtyPages(control, PAGES.slice(0, 1));
  }

  it("writes the edited source file into the folder after the pages, before the sync", async () => {
    const { bridge, control } = setup({ write_local_source_file: () => null });
    await withSourceEdit(control);
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(bridge.names()).toContain("trigger_sync"));
    const ignored = ["get_manifest", "sync_project_structure", "app.set_unsaved_edits"];
    expect(bridge.calls.filter((c) => !ignored.includes(c.cmd))).toEqual([
      { cmd: "read_local_source_file", args: { path: "blog/post.md" } },
      // Before anything is written: the file on disk is still the one the edits are built on.
      { cmd: "read_local_source_file", args: { path: "blog/post.md" } },
      { cmd: "cache_site_page", args: { path: "index.html", html: "<html>home</html>" } },
      // The file is read again first: it must still hold what the pane was opened with.
      { cmd: "read_local_source_file", args: { path: "blog/post.md" } },
      { cmd: "write_local_source_file", args: { path: "blog/post.md", content: "Hello! world" } },
      { cmd: "trigger_sync", args: {} },
    ]);
    await waitFor(() => expect(screen.queryByText("Unsaved Edits")).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("saves nothing over a source file changed on disk meanwhile; asks, and keeps the edits for the answer", async () => {
    let disk = "Hello world";
    const { bridge, control, authErrors } = setup({
      read_local_source_file: () => disk,
      write_local_source_file: (a) => {
        disk = String(a.content);
        return null;
      },
    });
    await withSourceEdit(control);
    disk = "Hello world, edited elsewhere";
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(diskChangeNotice(["blog/post.md"]));
    expect(bridge.names()).not.toContain("cache_site_page");
    expect(bridge.names()).not.toContain("write_local_source_file");
    expect(authErrors).toEqual([]);
    expect(screen.getByText("Unsaved Edits")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Save Changes" })).toBeDisabled();

    // Keeping them: the next save writes them over the disk's text.
    await userEvent.click(screen.getByRole("button", { name: "Keep My Edits" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("textbox", { name: "Markdown source" })).toHaveValue("Hello! world");
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(bridge.names()).toContain("trigger_sync"));
    expect(disk).toBe("Hello! world");
    expect(bridge.calls.filter((c) => c.cmd === "cache_site_page")).toHaveLength(1);
    await waitFor(() => expect(screen.queryByText("Unsaved Edits")).toBeNull());
    expect(authErrors).toEqual([]);
  });

  // The watched folder's status, moved by a sync pass at every call.
  const passes = () => {
    let lastSync = 1_700_000_000;
    return () => ({ is_syncing: false, is_watching: true, pending_files: 0, synced_files: 3, last_sync: lastSync++, folder_path: "/site" });
  };
  const reloads = (control: FakePreviewControl) => control.asked.filter((a) => a[0] === "reload").length;
  const reads = (bridge: FakeBridge, path: string) =>
    bridge.calls.filter((c) => c.cmd === "read_local_source_file" && c.args.path === path).length;

  it("takes the disk's text of a file with unsaved edits when the user chooses it", async () => {
    const user = fakeClock();
    let disk = "Hello world";
    const { bridge, control } = setup({ read_local_source_file: () => disk, write_local_source_file: () => null, get_sync_status: passes() }, POLL);
    await withSourceEdit(control, user);
    act(() => control.props.onPageShown([{ id: "p1", file: "blog/post.md", text: "Hello", html: "<p>Hello</p>" }]));
    disk = "Hello world, edited elsewhere";
    await pollUntil(() => expect(screen.getByRole("alert")).toHaveTextContent(diskChangeNotice(["blog/post.md"])));
    await user.click(screen.getByRole("button", { name: "Use Disk Version" }));
    // The page built on the file is loaded again, then the file.
    expect(control.asked).toContainEqual(["reload"]);
    // The page built on it dropped its unsaved HTML with the file's edits.
    expect(held(control)).toEqual([]);
    act(() => control.props.onPageShown([{ id: "p1", file: "blog/post.md", text: "Hello", html: "<p>Hello</p>" }]));
    await waitFor(() =>
      expect(screen.getByRole("textbox", { name: "Markdown source" })).toHaveValue("Hello world, edited elsewhere"),
    );
    expect(screen.queryByText("Unsaved Edits")).toBeNull();
    expect(screen.queryByRole("button", { name: "Save Changes" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.names()).not.toContain("write_local_source_file");
  });

  it("shows a file changed on disk where nothing is unsaved, with the page built on it", async () => {
    fakeClock();
    let disk = "Hello world";
    const { control } = setup({ read_local_source_file: () => disk, get_sync_status: passes() }, POLL);
    await screen.findByText("Canvas of Homepage");
    act(() => control.props.onElementSelect("p1", "blog/post.md", "<p>Hello</p>", component()));
    act(() => control.props.onPageShown([{ id: "p1", file: "blog/post.md", text: "Hello", html: "<p>Hello</p>" }]));
    const area = await screen.findByRole("textbox", { name: "Markdown source" });
    await waitFor(() => expect(area).toHaveValue("Hello world"));
    disk = "Hello there world";
    await pollUntil(() => expect(reloads(control)).toBe(1));
    act(() => control.props.onPageShown([{ id: "p1", file: "blog/post.md", text: "Hello there", html: "<p>Hello there</p>" }]));
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Markdown source" })).toHaveValue("Hello there world"));
    await act(() => vi.advanceTimersByTimeAsync(10 * POLL));
    expect(reloads(control)).toBe(1);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: "Save Changes" })).toBeNull();
  });

  // The service's homepage with blog/post.md's chunk p1 (0..5) showing `text`, and its blog
  // page with blog/intro.md's chunk b1 (0..5).
  const homeShowing = (text: string) =>
    `<html><body><div id="p1" data-source-file="blog/post.md" data-source-start="0" data-source-end="5"><p>${text}</p></div></body></html>`;
  const blogShowing = (text: string) =>
    `<html><body><div id="b1" data-source-file="blog/intro.md" data-source-start="0" data-source-end="5"><p>${text}</p></div></body></html>`;
  const shownAs = (text: string) => [{ id: "p1", file: "blog/post.md", text, html: `<p>${text}</p>` }];
  const blogShownAs = (text: string) => [{ id: "b1", file: "blog/intro.md", text, html: `<p>${text}</p>` }];
  const waitsFor = (file: string) => screen.queryByText(rebuildNotice([file]));
  const covered = () => screen.queryByTestId("rebuild-cover") !== null;

  // The two pages, their files on disk (`disk`) and the service's pages (`served`), looked at
  // every poll.
  async function site(pages?: EditorPages) {
    const user = fakeClock();
    const disk: Record<string, string> = { "blog/post.md": "Hello world", "blog/intro.md": "Intro text" };
    const served: Record<string, string> = { "index.html": homeShowing("Hello"), "blog/index.html": blogShowing("Intro") };
    const fetched: string[] = [];
    const view = setup(
      {
        read_local_source_file: (a) => disk[String(a.path)] ?? "",
        get_sync_status: passes(),
        get_site_page: (a) => {
          fetched.push(String(a.path));
          return served[String(a.path)] ?? "";
        },
        write_local_source_file: (a) => {
          disk[String(a.path)] = String(a.content);
          return null;
        },
      },
      POLL,
      pages,
    );
    view.control.chunks["blog/intro.md"] = [{ id: "b1", start: 0, end: 5 }];
    await screen.findByText("Canvas of Homepage");
    return { ...view, user, disk, served, fetched };
  }
  type Site = Awaited<ReturnType<typeof site>>;

  // `file` changes on disk to `text` while its page shows `shown`; the page comes back
  // showing the older text (not patched) and says it waits.
  // The page shown, then its file changed on disk and taken: the page is loaded again.
  async function takenFromDisk(t: Site, file: string, text: string, shown: ShownElement[]) {
    act(() => t.control.props.onPageShown(shown));
    // Its older text is known before the disk changes.
    await pollUntil(() => expect(reads(t.bridge, file)).toBeGreaterThan(0));
    const before = reloads(t.control);
    t.disk[file] = text;
    await pollUntil(() => expect(reloads(t.control)).toBe(before + 1));
  }

  async function changedOnDisk(t: Site, file: string, text: string, shown: ShownElement[]) {
    await takenFromDisk(t, file, text, shown);
    await showOlder(t, shown);
    expect(waitsFor(file)).toBeInTheDocument();
    expect(covered()).toBe(true);
  }

  // A page shown that waits is opening until the service's page has been looked at.
  const opening = () => screen.queryByTestId("opening-cover") !== null;
  async function showOlder(t: Site, shown: ShownElement[]) {
    act(() => t.control.props.onPageShown(shown));
    await waitFor(() => expect(opening()).toBe(false));
  }

  // The service builds the page: it is loaded again and shows the disk's text.
  async function built(t: Site, page: string, html: string, shown: ShownElement[]) {
    const before = reloads(t.control);
    t.served[page] = html;
    await pollUntil(() => expect(reloads(t.control)).toBe(before + 1));
    act(() => t.control.props.onPageShown(shown));
  }

  it("waits for a page that shows older text of a file changed on disk, and shows it once it is built", async () => {
    const t = await site();
    act(() => t.control.props.onElementSelect("p1", "blog/post.md", "<p>Hello</p>", component()));
    await changedOnDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    // The pane shows the disk's text and takes no typing.
    const area = await screen.findByRole("textbox", { name: "Markdown source" });
    await waitFor(() => expect(area).toHaveValue("Jello world"));
    expect(area).toHaveAttribute("readonly");
    // The service's page still shows the older text: it is fetched again, not loaded.
    await pollUntil(() => expect(t.fetched.length).toBeGreaterThanOrEqual(2));
    expect(t.fetched.every((p) => p === "index.html")).toBe(true);
    expect(reloads(t.control)).toBe(1);
    // Built: the page is loaded again, and shown the wait ends.
    await built(t, "index.html", homeShowing("Jello"), shownAs("Jello"));
    expect(waitsFor("blog/post.md")).toBeNull();
    expect(covered()).toBe(false);
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Markdown source" })).not.toHaveAttribute("readonly"));
    expect(screen.getByRole("textbox", { name: "Markdown source" })).toHaveValue("Jello world");
    const count = t.fetched.length;
    await act(() => vi.advanceTimersByTimeAsync(10 * POLL));
    expect(t.fetched).toHaveLength(count);
  });

  it("keeps another file's unsaved edits while it waits; they can be saved once the page is shown", async () => {
    const t = await site();
    t.disk["notes.md"] = "Notes";
    act(() => t.control.props.onPageShown(shownAs("Hello")));
    // notes.md, which the page does not show, edited in the pane and left unsaved.
    act(() => t.control.props.onElementSelect("n1", "notes.md", "<p>Notes</p>", component()));
    const area = await screen.findByRole("textbox", { name: "Markdown source" });
    await waitFor(() => expect(area).toHaveValue("Notes"));
    await t.user.type(area, "!", { initialSelectionStart: 5, initialSelectionEnd: 5 });
    await changedOnDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    expect(screen.getByRole("button", { name: "Save Changes" })).toBeDisabled();
    await built(t, "index.html", homeShowing("Jello"), shownAs("Jello"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Save Changes" })).toBeEnabled());
    expect(screen.getByRole("textbox", { name: "Markdown source" })).toHaveValue("Notes!");
    await t.user.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(t.bridge.names()).toContain("trigger_sync"));
    expect(t.bridge.calls.filter((c) => c.cmd === "write_local_source_file").map((c) => c.args)).toEqual([
      { path: "notes.md", content: "Notes!" },
    ]);
  });

  it("does not wait where the page shows the file's text on disk (patched)", async () => {
    const t = await site();
    await takenFromDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    act(() => t.control.props.onPageShown(shownAs("Jello")));
    await act(() => vi.advanceTimersByTimeAsync(10 * POLL));
    expect(waitsFor("blog/post.md")).toBeNull();
    expect(covered()).toBe(false);
    expect(t.fetched).toEqual([]);
  });

  it("asks once the page has been looked for long enough; the user looks again or edits the older page", async () => {
    const t = await site();
    await changedOnDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    const late = () => screen.queryByText(rebuildLateNotice(["blog/post.md"]));
    await pollUntil(() => expect(late()).toBeInTheDocument(), 4 * MAX_FETCHES * FETCH_POLLS);
    expect(t.fetched).toHaveLength(MAX_FETCHES);
    await t.user.click(screen.getByRole("button", { name: "Look Again" }));
    expect(waitsFor("blog/post.md")).toBeInTheDocument();
    await pollUntil(() => expect(late()).toBeInTheDocument(), 4 * MAX_FETCHES * FETCH_POLLS);
    expect(t.fetched).toHaveLength(2 * MAX_FETCHES);
    expect(covered()).toBe(true);
    await t.user.click(screen.getByRole("button", { name: "Edit Older Page" }));
    expect(covered()).toBe(false);
    expect(late()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(10 * POLL));
    expect(t.fetched).toHaveLength(2 * MAX_FETCHES);
    expect(reloads(t.control)).toBe(1);
  });

  it("keeps a page's wait while another page is chosen before it is loaded again; back on it, it waits", async () => {
    const t = await site();
    await takenFromDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    // The blog is chosen before the homepage is back: it does not wait.
    await t.user.click(screen.getByText("blog"));
    act(() => t.control.props.onPageShown(blogShownAs("Intro")));
    expect(waitsFor("blog/post.md")).toBeNull();
    expect(covered()).toBe(false);
    // Back on the homepage, older: it says so and is covered, until it is built.
    await t.user.click(screen.getByText("Homepage"));
    await showOlder(t, shownAs("Hello"));
    expect(waitsFor("blog/post.md")).toBeInTheDocument();
    expect(covered()).toBe(true);
    await built(t, "index.html", homeShowing("Jello"), shownAs("Jello"));
    expect(waitsFor("blog/post.md")).toBeNull();
    expect(covered()).toBe(false);
  });

  it("opens a page the service built while another page was shown at once, without saying it waits", async () => {
    const t = await site();
    await takenFromDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    await t.user.click(screen.getByText("blog"));
    act(() => t.control.props.onPageShown(blogShownAs("Intro")));
    const before = reloads(t.control);
    t.served["index.html"] = homeShowing("Jello");
    // Back on the homepage, shown as it was: the service's page is looked at before it is
    // covered; it shows the disk's text, so the page is loaded again with it.
    await t.user.click(screen.getByText("Homepage"));
    act(() => t.control.props.onPageShown(shownAs("Hello")));
    expect([opening(), covered(), waitsFor("blog/post.md")]).toEqual([true, false, null]);
    await pollUntil(() => expect(reloads(t.control)).toBe(before + 1));
    expect([covered(), waitsFor("blog/post.md")]).toEqual([false, null]);
    act(() => t.control.props.onPageShown(shownAs("Jello")));
    expect([opening(), covered(), waitsFor("blog/post.md")]).toEqual([false, false, null]);
    expect(t.pages.records.get("index.html")?.wait).toBeNull();
    expect(screen.queryByRole("button", { name: "Save Changes" })).toBeNull();
  });

  it("refuses an edit that reaches a page being checked against its files, and says so", async () => {
    const t = await site();
    await takenFromDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    // The canvas reporting the element as it shows is no edit.
    act(() => t.control.props.onElementEdit("p1", "<p>Hello</p>", "blog/post.md", "Hello"));
    await act(() => vi.advanceTimersByTimeAsync(POLL));
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => t.control.props.onElementEdit("p1", "<p>Hello you</p>", "blog/post.md", "Hello you"));
    expect(await screen.findByRole("alert")).toHaveTextContent(uncheckedEditNotice("blog/post.md"));
    expect(screen.getByRole("alert")).toHaveTextContent("What you typed: you");
    await waitFor(() => expect(t.control.elements).toContainEqual(["content", "p1", "<p>Hello</p>"]));
    expect(t.bridge.names()).not.toContain("write_local_source_file");
  });

  it("makes a page wait for its file taken from disk while another page is shown", async () => {
    const t = await site();
    act(() => t.control.props.onPageShown(shownAs("Hello")));
    // The source pane holds the homepage's file, so it is looked at on every page.
    act(() => t.control.props.onElementSelect("p1", "blog/post.md", "<p>Hello</p>", component()));
    await waitFor(() => expect(screen.getByRole("textbox", { name: "Markdown source" })).toHaveValue("Hello world"));
    await t.user.click(screen.getByText("blog"));
    act(() => t.control.props.onPageShown(blogShownAs("Intro")));
    await pollUntil(() => expect(reads(t.bridge, "blog/post.md")).toBeGreaterThan(1));
    t.disk["blog/post.md"] = "Jello world";
    await pollUntil(() => expect(screen.getByRole("textbox", { name: "Markdown source" })).toHaveValue("Jello world"));
    expect(waitsFor("blog/post.md")).toBeNull();
    await t.user.click(screen.getByText("Homepage"));
    await showOlder(t, shownAs("Hello"));
    expect(waitsFor("blog/post.md")).toBeInTheDocument();
    expect(covered()).toBe(true);
    await built(t, "index.html", homeShowing("Jello"), shownAs("Jello"));
    expect(waitsFor("blog/post.md")).toBeNull();
  });

  it("makes a page left after an edit wait with what it showed when left", async () => {
    const t = await site();
    t.control.chunks["blog/post.md"] = [
      { id: "p1", start: 0, end: 5 },
      { id: "p2", start: 6, end: 11 },
    ];
    const older = [
      { id: "p1", file: "blog/post.md", text: "Hello there", html: "<p>Hello there</p>" },
      { id: "p2", file: "blog/post.md", text: "world", html: "<p>world</p>" },
    ];
    act(() => t.control.props.onPageShown([...shownAs("Hello"), older[1]!]));
    // "there" typed in the first paragraph and saved: the second one's range moves.
    act(() => t.control.props.onElementEdit("p1", "<p>Hello there</p>", "blog/post.md", "Hello there"));
    await withDirtyPages(t.control, PAGES.slice(0, 1));
    await t.user.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(t.disk["blog/post.md"]).toBe("Hello there world"));
    await t.user.click(screen.getByText("blog"));
    act(() => t.control.props.onPageShown(blogShownAs("Intro")));
    t.disk["blog/post.md"] = "Hello there earth";
    await pollUntil(() => expect(t.pages.records.get("index.html")?.wait).toBeTruthy());
    // Back on the homepage as saved: its first paragraph shows the disk's text, the second not.
    t.control.chunks["blog/post.md"] = [
      { id: "p1", start: 0, end: 11 },
      { id: "p2", start: 12, end: 17 },
    ];
    await t.user.click(screen.getByText("Homepage"));
    await showOlder(t, older);
    expect(waitsFor("blog/post.md")).toBeInTheDocument();
  });

  it("lets each page wait for its own files: a second page's change leaves the first page's wait", async () => {
    const t = await site();
    await changedOnDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    await t.user.click(screen.getByText("blog"));
    await changedOnDisk(t, "blog/intro.md", "Outro text", blogShownAs("Intro"));
    expect(waitsFor("blog/post.md")).toBeNull();
    await t.user.click(screen.getByText("Homepage"));
    await showOlder(t, shownAs("Hello"));
    expect(waitsFor("blog/post.md")).toBeInTheDocument();
    expect(waitsFor("blog/intro.md")).toBeNull();
    // The homepage built: its wait ends, the blog's stays.
    await built(t, "index.html", homeShowing("Jello"), shownAs("Jello"));
    expect(waitsFor("blog/post.md")).toBeNull();
    await t.user.click(screen.getByText("blog"));
    await showOlder(t, blogShownAs("Intro"));
    expect(waitsFor("blog/intro.md")).toBeInTheDocument();
    expect(covered()).toBe(true);
  });

  it("takes a waiting page's cover and notice away once another page is chosen, before that page shows", async () => {
    const t = await site();
    await changedOnDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    expect(covered()).toBe(true);
    expect(waitsFor("blog/post.md")).toBeInTheDocument();
    await t.user.click(screen.getByText("blog"));
    expect(covered()).toBe(false);
    expect(waitsFor("blog/post.md")).toBeNull();
    act(() => t.control.props.onPageShown(blogShownAs("Intro")));
    expect(covered()).toBe(false);
    // Back on the waiting page, it is covered again once it shows its older text.
    await t.user.click(screen.getByText("Homepage"));
    await showOlder(t, shownAs("Hello"));
    expect(covered()).toBe(true);
  });

  it("saves another page while a page waits", async () => {
    const t = await site();
    await changedOnDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    await t.user.click(screen.getByText("blog"));
    act(() => t.control.props.onPageShown(blogShownAs("Intro")));
    act(() => t.control.props.store.holdPage("blog/index.html", "<html>blog</html>", false));
    await t.user.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(t.bridge.names()).toContain("trigger_sync"));
    expect(t.bridge.calls.filter((c) => c.cmd === "cache_site_page").map((c) => c.args)).toEqual([
      { path: "blog/index.html", html: "<html>blog</html>" },
    ]);
    expect(held(t.control)).toEqual([]);
  });

  it("keeps the quit question when Save and Quit cannot save while the page waits, and says why", async () => {
    const t = await site();
    t.bridge.handlers["app.set_unsaved_edits"] = () => null;
    t.bridge.handlers["app.quit"] = () => null;
    await changedOnDisk(t, "blog/post.md", "Jello world", shownAs("Hello"));
    // Another page's edit is unsaved.
    act(() => t.control.props.store.holdPage("blog/index.html", "<html>blog</html>", false));
    requestQuit();
    const question = await screen.findByRole("alertdialog", { name: QUIT_TITLE });
    await t.user.click(within(question).getByRole("button", { name: "Save and Quit" }));
    expect((await within(question).findByRole("alert")).textContent).toBe(SAVE_WAITS_FOR_REBUILD);
    for (const name of ["Keep Editing", "Discard and Quit", "Save and Quit"]) {
      expect(within(question).getByRole("button", { name })).toBeEnabled();
    }
    expect(t.bridge.names()).not.toContain("cache_site_page");
    expect(t.bridge.names()).not.toContain("app.quit");
    // Built and shown, the page no longer holds the save back: the same question saves and quits.
    await built(t, "index.html", homeShowing("Jello"), shownAs("Jello"));
    await t.user.click(within(question).getByRole("button", { name: "Save and Quit" }));
    await waitFor(() => expect(t.bridge.names()).toContain("app.quit"));
    expect(t.bridge.calls.filter((c) => c.cmd === "cache_site_page").map((c) => c.args)).toEqual([
      { path: "blog/index.html", html: "<html>blog</html>" },
    ]);
  });

  it("keeps a page's wait when the editor is left, and checks the page when it is opened again", async () => {
    const pages = new EditorPages();
    const first = await site(pages);
    await changedOnDisk(first, "blog/post.md", "Jello world", shownAs("Hello"));
    first.unmount();
    const t = await site(pages);
    t.disk["blog/post.md"] = "Jello world";
    await showOlder(t, shownAs("Hello"));
    expect(waitsFor("blog/post.md")).toBeInTheDocument();
    expect(covered()).toBe(true);
    await built(t, "index.html", homeShowing("Jello"), shownAs("Jello"));
    expect(waitsFor("blog/post.md")).toBeNull();
    expect(covered()).toBe(false);
  });

  // The page shows blog/post.md's chunk p1 ("Hello", 0..5) as "Hello" and chunk p2 as "world".
  const SHOWN = [
    { id: "p1", file: "blog/post.md", text: "Hello", html: "<p>Hello</p>" },
    { id: "p2", file: "blog/post.md", text: "world", html: "<p>world</p>" },
  ];

  it("writes a canvas edit's characters into the source even with the source pane closed", async () => {
    const { bridge, control } = setup({ write_local_source_file: () => null });
    await screen.findByText("Canvas of Homepage");
    await userEvent.click(screen.getAllByRole("button", { name: "Collapse panel" })[1]!);
    act(() => control.props.onPageShown(SHOWN));
    act(() => control.props.onElementEdit("p1", "<p>Hello there</p>", "blog/post.md", "Hello there"));
    await withDirtyPages(control, PAGES.slice(0, 1));
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(bridge.names()).toContain("trigger_sync"));
    expect(bridge.calls.find((c) => c.cmd === "write_local_source_file")?.args).toEqual({
      path: "blog/post.md",
      content: "Hello there world",
    });
    // The page is saved with the ranges the edit moved.
    expect(control.elements).toContainEqual(["ranges", [["p1", 0, 11]]]);
  });

  it("leaves the file alone and shows why when a canvas edit cannot be placed", async () => {
    const { bridge, control } = setup({
      read_local_source_file: () => "Hello world",
      write_local_source_file: () => null,
    });
    await screen.findByText("Canvas of Homepage");
    act(() => control.props.onPageShown([{ id: "p1", file: "blog/post.md", text: "Hello", html: "<p>Hello</p>" }]));
    // A line break typed in the paragraph is not written into the file.
    act(() => control.props.onElementEdit("p1", "<p>Hello<br>you</p>", "blog/post.md", "Hello\nyou"));
    expect(await screen.findByRole("alert")).toHaveTextContent(unplacedEditNotice("blog/post.md"));
    expect(screen.getByRole("alert")).toHaveTextContent("What you typed: you");
    // The paragraph typed in shows its source's text again.
    expect(control.elements).toContainEqual(["restored", "p1", [0]]);
    await withDirtyPages(control, PAGES.slice(0, 1));
    await userEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    await waitFor(() => expect(bridge.names()).toContain("trigger_sync"));
    expect(bridge.names()).not.toContain("write_local_source_file");
  });

  it("resets the preview's pages and reads the source file again", async () => {
    const { bridge, control } = setup();
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Expand" }));
    await user.click(screen.getByText("post.md"));
    await screen.findByRole("textbox", { name: "Markdown source" });
    await withDirtyPages(control, PAGES);
    await user.click(screen.getByRole("button", { name: "Reset" }));
    expect(control.asked).toEqual([["reload"]]);
    expect(held(control)).toEqual([]);
    // The file is read again once the page is there again, so its chunks are that page's.
    expect(bridge.names().filter((n) => n === "read_local_source_file")).toHaveLength(1);
    act(() => control.props.onPageShown([]));
    await waitFor(() => expect(bridge.names().filter((n) => n === "read_local_source_file")).toHaveLength(2));
  });

  it("steps the zoom on the tens within 25 and 200; the preview shows the store's zoom and device", async () => {
    const { control } = setup();
    const user = userEvent.setup();
    await screen.findByText("Canvas of Homepage");
    const zoomOut = screen.getByRole("button", { name: "Zoom out" });
    const zoomIn = screen.getByRole("button", { name: "Zoom in" });
    for (let i = 0; i < 7; i++) await user.click(zoomOut);
    expect(screen.getByText("30%")).toBeInTheDocument();
    expect(control.shown.zoom).toBe(30);
    await user.click(zoomOut);
    expect(screen.getByText("25%")).toBeInTheDocument();
    expect(zoomOut).toBeDisabled();
    await user.click(zoomIn);
    // Back on the tens, so 100 % is reached again.
    expect(screen.getByText("30%")).toBeInTheDocument();
    for (let i = 0; i < 17; i++) await user.click(zoomIn);
    expect(screen.getByText("200%")).toBeInTheDocument();
    expect(zoomIn).toBeDisabled();
    expect(control.shown.zoom).toBe(200);

    expect(control.shown.device).toBe("desktop");
    await user.click(screen.getByRole("button", { name: "Tablet view" }));
    expect(screen.getByRole("button", { name: "Tablet view" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "Desktop view" })).toHaveAttribute("aria-pressed", "false");
    expect(control.shown.device).toBe("tablet");
  });

  it("starts with both side panes closed in a narrow window; a file row opens the source pane", async () => {
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(1000);
    setup();
    const user = userEvent.setup();
    await screen.findByText("Canvas of Homepage");
    expect(screen.getByRole("button", { name: "No file selected" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Show Homepage" }));
    await user.click(screen.getByRole("button", { name: "Expand" }));
    await user.click(screen.getByText("post.md"));
    expect(await screen.findByRole("textbox", { name: "Markdown source" })).toHaveValue("Hello world");
    const panes = screen.getAllByRole("button", { name: "Collapse panel" });
    await user.click(panes[1]!);
    const strip = screen.getByRole("button", { name: "Show blog/post.md" });
    expect(strip).toBeEnabled();
    expect(within(strip).getByText("post.md")).toBeInTheDocument();
    await user.click(panes[0]!);
    expect(screen.getByRole("button", { name: "Show Homepage" })).toBeInTheDocument();
  });

  it("carries edits between the source pane and the canvas", async () => {
    const { control } = setup();
    const user = userEvent.setup();
    await screen.findByText("Canvas of Homepage");
    act(() => control.props.onElementSelect("p1", "blog/post.md", "<p>Hello</p>", component()));
    const area = await screen.findByRole("textbox", { name: "Markdown source" });
    await waitFor(() => expect(area).toHaveValue("Hello world"));
    act(() => control.props.onPageShown([{ id: "p1", file: "blog/post.md", text: "Hello", html: "<p>Hello</p>" }]));
    await user.type(area, "!", { initialSelectionStart: 5, initialSelectionEnd: 5 });
    expect(control.elements).toContainEqual(["content", "p1", "<p>Hello!</p>"]);
    // Only the changed characters reach the source; the text after the chunk stays.
    act(() => control.props.onElementEdit("p1", "<p>Howdy!</p>", "blog/post.md", "Howdy!"));
    await waitFor(() => expect(area).toHaveValue("Howdy! world"));
  });

  it("does not select again what the canvas selected, nor bring back a selection the canvas dropped", async () => {
    const { control } = setup();
    await screen.findByText("Canvas of Homepage");
    act(() => control.props.onElementSelect("p1", "blog/post.md", "<p>Hello</p>", component()));
    const area = (await screen.findByRole("textbox", { name: "Markdown source" })) as HTMLTextAreaElement;
    await waitFor(() => expect(area).toHaveValue("Hello world"));
    area.setSelectionRange(2, 2);
    fireEvent.click(area);
    act(() => control.props.onElementDeselect());
    expect(control.elements.filter((e) => e[0] === "select")).toEqual([]);
  });

  it("selects the element of a chunk the caret enters in the source pane", async () => {
    const { control } = setup();
    await screen.findByText("Canvas of Homepage");
    act(() => control.props.onElementSelect("", "blog/post.md", "", component()));
    const area = (await screen.findByRole("textbox", { name: "Markdown source" })) as HTMLTextAreaElement;
    await waitFor(() => expect(area).toHaveValue("Hello world"));
    area.setSelectionRange(2, 2);
    fireEvent.click(area);
    expect(control.elements).toContainEqual(["select", "p1"]);
  });

  it("asks before Reload drops unsaved pages: keeping them reads nothing, discarding reads the files again", async () => {
    const { bridge, control } = setup();
    await withDirtyPages(control, PAGES);
    const question = () => screen.getByRole("alertdialog", { name: "Discard unsaved changes?" });
    await userEvent.click(screen.getByRole("button", { name: "Reload" }));
    await userEvent.click(within(question()).getByRole("button", { name: "Keep Editing" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(bridge.names().filter((n) => n === "get_manifest")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Save Changes" })).toBeInTheDocument();

    await userEvent.click(screen.getByRole("button", { name: "Reload" }));
    await userEvent.click(within(question()).getByRole("button", { name: "Discard Changes" }));
    await screen.findByText("Canvas of Homepage");
    expect(bridge.names().filter((n) => n === "get_manifest")).toHaveLength(2);
    expect(screen.queryByRole("button", { name: "Save Changes" })).toBeNull();
  });
});
