import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, shot, useBrowser } from "./harness.mjs";

const browser = useBrowser();

const handlers = `{
  check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
  "updater.check": () => null,
  get_access_token: () => null,
  get_sync_status: () => ({ is_syncing: false, is_watching: true, pending_files: 0, synced_files: 4,
                            last_sync: null, folder_path: "/home/ada/sites/blog" }),
  get_subdomain: () => "blog",
  get_custom_domain: () => null,
  get_manifest: () => ["index.md", "blog/index.md", "blog/first-post.md", "about/index.md", "notes.draft.md"]
    .map((path) => ({ path, size: 10, hash: null, uploaded_at: null, status: "synced" })),
  sync_project_structure: (_a, s) => s.structure,
  set_folder_instructions: (a, s) => {
    s.structure.folders[a.path === "/" ? "/" : "/" + a.path] = { instructions: a.instructions || null };
    return null;
  },
  ignore_file: (a, s) => { s.structure.files["/" + a.path] = { instructions: null, ignore: true }; return null; },
  read_local_source_file: (a) => "# First post\\n\\nHello from " + a.path + "\\n",
}`;
const state = {
  structure: { version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: ["*.draft.md"] },
};

for (const theme of ["light", "dark"]) {
  test(`visual editor tree and source pane (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, { handlers, theme, state });
    await page.getByRole("button", { name: "Visual Editor" }).click();
    const tree = page.getByRole("tree", { name: "Pages" });
    await tree.getByText("blog", { exact: true }).click();
    await tree.getByText("first-post.md").click();
    await page.waitForFunction(() =>
      document.querySelector("[aria-label='Markdown source']")?.value.includes("Hello from blog/first-post.md"));
    await page.getByText("0 Chunks").waitFor();

    // Instructions for the selected folder go through the structure commands, then a sync.
    const blogRow = page.locator('[data-path="blog"]');
    await blogRow.hover();
    await blogRow.getByRole("button", { name: "Add instructions" }).click();
    const dialog = page.getByRole("dialog", { name: "Instructions for blog" });
    await dialog.getByRole("textbox").fill("Calm, lots of white space");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    await blogRow.getByRole("button", { name: "Edit instructions" }).waitFor();

    const aboutRow = page.locator('[data-path="about"]');
    await aboutRow.hover();
    await aboutRow.getByRole("button", { name: "Hide folder" }).click();
    await aboutRow.getByRole("button", { name: "Show folder" }).waitFor();
    await page.locator('[data-path="notes.draft.md"]').getByRole("button", { name: "Show file" }).waitFor();

    const changes = (await calls(page)).filter((c) =>
      ["set_folder_instructions", "ignore_file", "sync_project_structure"].includes(c.cmd),
    );
    assert.deepEqual(changes, [
      { cmd: "sync_project_structure", args: {} },
      { cmd: "set_folder_instructions", args: { path: "blog", instructions: "Calm, lots of white space" } },
      { cmd: "sync_project_structure", args: {} },
      { cmd: "ignore_file", args: { path: "about" } },
      { cmd: "sync_project_structure", args: {} },
    ]);
    await page.mouse.move(500, 400);
    await shot(page, `editor-${theme}`);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
