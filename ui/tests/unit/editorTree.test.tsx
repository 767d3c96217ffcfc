import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { FileInfo, ProjectStructureInfo } from "../../src/lib/commands";
import { buildFileTree, useFileTree, type FileTreeNode } from "../../src/views/editor/tree/fileTree";
import { isIgnoredIn, matchesIgnorePattern } from "../../src/views/editor/tree/ignore";
import { PageTreePanel, treePanelInputs } from "../../src/views/editor/tree/PageTreePanel";
import { useProjectStructure } from "../../src/views/editor/tree/useProjectStructure";
import { deferred, installBridge, type FakeHandler } from "./fakes";

const file = (path: string): FileInfo => ({ path, size: 1, hash: null, uploaded_at: null, status: "synced" });

// The tree as nested "name/" (folder) and "name" (file) entries.
function outline(node: FileTreeNode): unknown[] {
  return node.children.map((c) => (c.isFolder ? { [`${c.name}/`]: outline(c) } : c.name));
}

describe("buildFileTree", () => {
  it.each([
    [
      "folders first, then files, by name at every level",
      ["b.md", "a/z.md", "a.md", "a/b/c.md"],
      [{ "a/": [{ "b/": ["c.md"] }, "z.md"] }, "a.md", "b.md"],
    ],
    ["a file and a folder of one name stand side by side", ["a", "a/x.md"], [{ "a/": ["x.md"] }, "a"]],
    ["no files", [], []],
  ])("%s", (_name, paths, expected) => {
    expect(outline(buildFileTree(paths.map(file)))).toEqual(expected);
  });

  it("gives nodes their full paths and files their entries", () => {
    const entry = file("blog/2024/post.md");
    const tree = buildFileTree([entry]);
    const blog = tree.children[0]!;
    const year = blog.children[0]!;
    expect([tree.path, blog.path, year.path, year.children[0]!.path]).toEqual([
      "",
      "blog",
      "blog/2024",
      "blog/2024/post.md",
    ]);
    expect(year.children[0]!.fileInfo).toBe(entry);
  });
});

describe("ignore patterns", () => {
  it.each([
    ["*.md", "notes.md", true],
    ["*.md", "blog/notes.md", false],
    ["**/*.md", "blog/notes.md", true],
    ["**/*.md", "a/b/c.md", true],
    ["**/*.md", "notes.md", false],
    ["_page.txt", "_page.txt", true],
    ["_page.txt", "docs/_page.txt", false],
    ["a.b", "axb", false],
    ["file?.md", "file1.md", true],
    ["file?.md", "file/.md", true],
    ["blog/*", "/blog/post.md", true],
    ["/blog/*", "/blog/post.md", false],
    ["*.md", "/a.MD", false],
    ["a+b(c)|d^$.e", "a+b(c)|d^$.e", true],
    ["a+b(c)|d^$.e", "aab(c)|d^$xe", false],
    ["[abc].md", "[abc].md", true],
    ["[abc].md", "a.md", false],
    ["{a,b}", "{a,b}", true],
  ])("%j against %j", (pattern, path, matches) => {
    expect(matchesIgnorePattern(path, pattern)).toBe(matches);
  });

  // Cases of the native glob table where both tests agree: the tree shows what the syncer skips.
  it.each([
    ["literal_whole_path", "_page.txt", ["/_page.txt", "_page.txt"], ["/docs/_page.txt", "/_page.txt.bak", "/x_page.txt"]],
    ["folder_name", "archive", ["/archive"], ["/archive/a.md", "/archives", "/old/archive"]],
    ["case_sensitive", "*.md", ["/a.md"], ["/a.MD", "/A.Md"]],
    ["leading_slash_never_matches", "/docs", [], ["/docs", "docs"]],
    ["question_mark_one_character", "?.md", ["/a.md", "/é.md"], ["/.md", "/ab.md"]],
    ["question_mark_crosses_slash", "a?b", ["/a/b", "/axb"], ["/ab", "/a//b"]],
    ["globstar_alone", "**", ["/a", "/a/b/c.md"], []],
    ["globstar_trailing", "docs/**", ["/docs/a", "/docs/a/b.md"], ["/docs", "/docsx/a", "/a/docs/b"]],
    ["globstar_middle", "a/**/b", ["/a/x/b", "/a/x/y/b"], ["/ab", "/a/b/c", "/xa/b"]],
    ["globstar_glued_before", "**.tmp", ["/x.tmp", "/a/b.tmp"], ["/x.tmpl"]],
    ["regex_characters_literal", "a+b(c)|d^$.e", ["/a+b(c)|d^$.e"], ["/aab(c)|d^$xe", "/d^$.e"]],
    ["non_ascii_literal", "résumé.md", ["/résumé.md"], ["/resume.md"]],
  ])("native case %s", (_name, pattern, matching, notMatching) => {
    for (const path of matching) expect(matchesIgnorePattern(path, pattern), path).toBe(true);
    for (const path of notMatching) expect(matchesIgnorePattern(path, pattern), path).toBe(false);
  });
});

const structure = (over: Partial<ProjectStructureInfo> = {}): ProjectStructureInfo => ({
  version: 1,
  globalInstructions: null,
  folders: {},
  files: {},
  ignorePatterns: [],
  ...over,
});

describe("isIgnored", () => {
  it.each([
    ["no structure held", null, "blog/post.md", false],
    ["own key flagged", structure({ files: { "/blog/post.md": { instructions: null, ignore: true } } }), "blog/post.md", true],
    ["own key given with its slash", structure({ files: { "/blog": { instructions: null, ignore: true } } }), "/blog", true],
    ["flag false and no pattern", structure({ files: { "/a.md": { instructions: null, ignore: false } } }), "a.md", false],
    ["a pattern", structure({ ignorePatterns: ["x", "blog/*"] }), "blog/post.md", true],
    ["inside a hidden folder without a pattern", structure({ files: { "/blog": { instructions: null, ignore: true } } }), "blog/post.md", false],
  ])("%s", (_name, held, path, ignored) => {
    expect(isIgnoredIn(held, path)).toBe(ignored);
  });
});

function Tree({ files }: { files: FileInfo[] }) {
  const t = useFileTree(files);
  const s = useProjectStructure();
  return (
    <>
      <PageTreePanel
        {...treePanelInputs(t, s)}
        selectedFile={null}
        onSelectFile={() => {}}
      />
      <output data-testid="selected">{String(t.selectedFolder)}</output>
    </>
  );
}

const siteFiles = ["index.html", "blog/index.html", "blog/post.md", "notes.draft.md"].map(file);

function row(path: string) {
  const el = document.querySelector<HTMLElement>(`[data-path="${path}"]`);
  if (!el) throw new Error(`no row ${path}`);
  return el;
}

// A native side holding one structure that the commands change.
function nativeStructure(initial: ProjectStructureInfo, extra: Record<string, FakeHandler> = {}) {
  let held = initial;
  const setFile = (path: string, change: object) => {
    const key = `/${path}`;
    held = { ...held, files: { ...held.files, [key]: { instructions: null, ignore: null, ...held.files[key], ...change } } };
  };
  return installBridge({
    sync_project_structure: () => held,
    ignore_file: (a) => setFile(a.path as string, { ignore: true }),
    unignore_file: (a) => setFile(a.path as string, { ignore: false }),
    set_file_instructions: (a) => setFile(a.path as string, { instructions: a.instructions || null }),
    set_folder_instructions: (a) => {
      const key = a.path === "/" ? "/" : `/${a.path}`;
      held = { ...held, folders: { ...held.folders, [key]: { instructions: (a.instructions as string) || null } } };
    },
    ...extra,
  });
}

describe("PageTreePanel", () => {
  it("lists the Homepage, then folders, then files, and says when there are none", async () => {
    const bridge = installBridge({ sync_project_structure: () => structure() });
    const { unmount } = render(<Tree files={siteFiles} />);
    await waitFor(() => expect(bridge.names()).toEqual(["sync_project_structure"]));
    const names = screen.getAllByRole("treeitem").map((r) => r.textContent);
    expect(names).toEqual(["Homepage", "blog", "index.html", "notes.draft.md"]);
    unmount();
    render(<Tree files={[]} />);
    await waitFor(() => expect(bridge.names()).toHaveLength(2));
    expect(screen.getByText("No Files Found")).toBeInTheDocument();
  });

  it("expands with the chevron without selecting; a row click selects and expands", async () => {
    installBridge({ sync_project_structure: () => structure() });
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    await user.click(within(row("blog")).getByRole("button", { name: "Expand" }));
    expect(row("blog/post.md")).toBeInTheDocument();
    expect(screen.getByTestId("selected")).toHaveTextContent("null");
    await user.click(within(row("blog")).getByRole("button", { name: "Collapse" }));
    expect(document.querySelector('[data-path="blog/post.md"]')).toBeNull();
    await user.click(row("blog"));
    expect(screen.getByTestId("selected")).toHaveTextContent("blog");
    expect(row("blog/post.md")).toBeInTheDocument();
    await user.click(screen.getByText("Homepage"));
    expect(screen.getByTestId("selected")).toHaveTextContent("null");
    expect(row("blog/post.md")).toBeInTheDocument();
  });

  it("reads the local structure when the first sync fails", async () => {
    const bridge = installBridge({
      sync_project_structure: () => {
        throw "Not authenticated";
      },
      get_project_structure: () => structure({ ignorePatterns: ["*.draft.md"] }),
    });
    render(<Tree files={siteFiles} />);
    await waitFor(() => expect(within(row("notes.draft.md")).getByRole("button", { name: "Show file" })).toBeInTheDocument());
    expect(bridge.names()).toEqual(["sync_project_structure", "get_project_structure"]);
    expect(within(row("index.html")).getByRole("button", { name: "Hide file" })).toBeInTheDocument();
  });

  it("hides and shows a row through the structure commands, each followed by a sync", async () => {
    const bridge = nativeStructure(structure());
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    await waitFor(() => expect(bridge.names()).toEqual(["sync_project_structure"]));
    await user.click(within(row("blog")).getByRole("button", { name: "Hide folder" }));
    await waitFor(() => expect(within(row("blog")).getByRole("button", { name: "Show folder" })).toBeInTheDocument());
    expect(row("blog")).toHaveClass("opacity-50");
    await user.click(within(row("blog")).getByRole("button", { name: "Show folder" }));
    await waitFor(() => expect(within(row("blog")).getByRole("button", { name: "Hide folder" })).toBeInTheDocument());
    expect(bridge.calls.slice(1)).toEqual([
      { cmd: "ignore_file", args: { path: "blog" } },
      { cmd: "sync_project_structure", args: {} },
      { cmd: "unignore_file", args: { path: "blog" } },
      { cmd: "sync_project_structure", args: {} },
    ]);
    // The eye's click never reaches the row.
    expect(screen.getByTestId("selected")).toHaveTextContent("null");
  });

  it("keeps a row's state when hiding fails, and runs no sync", async () => {
    const bridge = nativeStructure(structure(), {
      ignore_file: () => {
        throw "Server error: 500";
      },
    });
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    await waitFor(() => expect(bridge.names()).toEqual(["sync_project_structure"]));
    await user.click(within(row("index.html")).getByRole("button", { name: "Hide file" }));
    await waitFor(() => expect(bridge.names()).toEqual(["sync_project_structure", "ignore_file"]));
    expect(within(row("index.html")).getByRole("button", { name: "Hide file" })).toBeInTheDocument();
  });

  it("keeps showing the earlier state when the sync after a change fails", async () => {
    let syncs = 0;
    const bridge = nativeStructure(structure(), {
      sync_project_structure: () => {
        if (syncs++ > 0) throw "Server error: 502";
        return structure();
      },
    });
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    await waitFor(() => expect(bridge.names()).toEqual(["sync_project_structure"]));
    await user.click(within(row("index.html")).getByRole("button", { name: "Hide file" }));
    await waitFor(() => expect(bridge.names()).toHaveLength(3));
    expect(within(row("index.html")).getByRole("button", { name: "Hide file" })).toBeInTheDocument();
  });

  it("writes the Homepage's instructions under the root folder and clears them with an empty text", async () => {
    const bridge = nativeStructure(structure({ folders: { "/": { instructions: "Warm colours" } } }));
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    const home = screen.getByText("Homepage").parentElement!;
    await waitFor(() => expect(within(home).getByRole("button", { name: "Edit instructions" })).toBeInTheDocument());
    await user.click(within(home).getByRole("button", { name: "Edit instructions" }));
    const dialog = screen.getByRole("dialog", { name: "Instructions for Homepage" });
    const area = within(dialog).getByPlaceholderText("Enter design instructions for this page...");
    expect(area).toHaveValue("Warm colours");
    expect(area).toHaveFocus();
    await user.clear(area);
    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.calls.slice(1)).toEqual([
      { cmd: "set_folder_instructions", args: { path: "/", instructions: "" } },
      { cmd: "sync_project_structure", args: {} },
    ]);
    expect(within(home).getByRole("button", { name: "Add instructions" })).toBeInTheDocument();
  });

  it("writes a file's instructions and closes only after the sync", async () => {
    const sync = deferred<ProjectStructureInfo>();
    let syncs = 0;
    const bridge = nativeStructure(structure(), {
      sync_project_structure: () => (syncs++ === 0 ? structure() : sync.promise),
    });
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    await user.click(within(row("index.html")).getByRole("button", { name: "Add instructions" }));
    const dialog = screen.getByRole("dialog", { name: "Instructions for index.html" });
    await user.type(within(dialog).getByPlaceholderText("Enter design instructions for this file..."), "Big title");
    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.names()).toHaveLength(3));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    sync.resolve(structure({ files: { "/index.html": { instructions: "Big title", ignore: null } } }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.calls[1]).toEqual({ cmd: "set_file_instructions", args: { path: "index.html", instructions: "Big title" } });
    expect(within(row("index.html")).getByRole("button", { name: "Edit instructions" })).toBeInTheDocument();
  });

  it("stays open with its text when saving fails", async () => {
    const bridge = nativeStructure(structure(), {
      set_folder_instructions: () => {
        throw "Not authenticated";
      },
    });
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    await user.click(within(row("blog")).getByRole("button", { name: "Add instructions" }));
    const dialog = screen.getByRole("dialog", { name: "Instructions for blog" });
    await user.type(within(dialog).getByRole("textbox"), "Calm");
    await user.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.names()).toContain("set_folder_instructions"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(within(dialog).getByRole("textbox")).toHaveValue("Calm");
    expect(bridge.names().filter((n) => n === "sync_project_structure")).toHaveLength(1);
    expect(screen.getByTestId("selected")).toHaveTextContent("null");
  });

  it("closes on Cancel or a backdrop click, not on a click inside, without commands", async () => {
    const bridge = nativeStructure(structure());
    const user = userEvent.setup();
    render(<Tree files={siteFiles} />);
    await user.click(within(row("blog")).getByRole("button", { name: "Add instructions" }));
    await user.click(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.click(screen.getByTestId("instructions-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
    await user.click(within(row("blog")).getByRole("button", { name: "Add instructions" }));
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.names()).toEqual(["sync_project_structure"]);
  });
});
