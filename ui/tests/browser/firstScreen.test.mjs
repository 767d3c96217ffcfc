// What a start costs: the requests the page makes before its first screen (the sign-in card or
// the dashboard) shows. The first screen loads only what index.html names; the editor's code,
// its stylesheet, the canvas runtime and the toolbar's typefaces load when the editor opens,
// and its canvas leaves the document with it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { distDir, openApp, useBrowser } from "./harness.mjs";

const browser = useBrowser();

// The entry script, parsed and run before anything is drawn: well under the editor's size.
const ENTRY_LIMIT = 450 * 1024;

const common = `
  "updater.check": () => null,
  "path.home_dir": () => "/home/ada",
  get_access_token: () => null,
  get_sync_status: () => ({ is_syncing: false, is_watching: false, pending_files: 0, synced_files: 4,
                            last_sync: null, folder_path: "/home/ada/sites/blog" }),
  get_subdomain: () => "blog",
  get_custom_domain: () => null,
  get_manifest: () => ["index.md"].map((path) => ({ path, size: 10, hash: null, uploaded_at: null, status: "synced" })),
  sync_project_structure: () => ({ version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: [] }),
  read_local_source_file: () => "# Home\\n\\nHello from the home page\\n",
`;
// Signed out until a sign-in succeeds, as the native side answers.
const signedOut = `{ ${common}
  check_auth: (_a, s) => (s.signedIn ? { email: "ada@site.example", user_id: "u1" } : null),
  login: (args, s) => { s.signedIn = true; return { email: args.email, user_id: "u1" }; } }`;
const signedIn = `{ check_auth: () => ({ email: "ada@site.example", user_id: "u1" }), ${common} }`;

// The files index.html itself names: the only scripts and stylesheets of the first screen.
const html = fs.readFileSync(path.join(distDir, "index.html"), "utf8");
const named = new Set([...html.matchAll(/(?:src|href)="([^"]+\.(?:js|css))"/g)].map((m) => m[1]));
const entry = html.match(/<script type="module"[^>]*src="([^"]+)"/)[1];
// The typefaces the page shell asks for before the script runs.
const preloaded = [...html.matchAll(/<link rel="preload" as="font"[^>]*href="([^"]+)"/g)].map((m) => m[1]).sort();
const faces = (urls) => [...new Set(urls.map((u) => new URL(u).pathname).filter((p) => p.endsWith(".woff2")))].sort();

// Files that belong to the editor alone, by what the build names them after.
const EDITOR_FILE = [
  /\/VisualEditorView-[^/]*\.(js|css)$/, // the view, its page library and its stylesheet
  /\/index\.global-[^/]*\.js$/, // the canvas runtime
  /\/latin-[4-7]00-[^/]*\.js$/, // the toolbar's typeface loaders
  /-latin-[4-7]00-normal-[^/]*\.woff2$/, // the toolbar's and the canvas's static typefaces
];
const isEditorFile = (url) => EDITOR_FILE.some((re) => re.test(new URL(url).pathname));

// Texts only the editor's code holds, whatever file a build puts it in: the page library's
// name and stylesheet, the sanitizer, the toolbar's typeface table.
const EDITOR_CODE = ["grapesjs", "gjs-one-bg", "DOMPurify", "@fontsource/"];

// openApp's page, recorded from its first request: the listener goes on before navigation.
async function open(handlers) {
  const pagesBefore = new Set(browser.context.pages());
  const requested = [];
  const onPage = (p) => {
    if (!pagesBefore.has(p)) p.on("request", (r) => requested.push(r.url()));
  };
  browser.context.on("page", onPage);
  const app = await openApp(browser.context, { handlers });
  browser.context.off("page", onPage);
  return { ...app, requested };
}

const scriptsAndSheets = (urls) =>
  [...new Set(urls.map((u) => new URL(u).pathname).filter((p) => /\.(js|css)$/.test(p)))].sort();

// `onlyPreloaded`: the screen draws in no typeface the page shell has not asked for already.
const cases = [
  {
    name: "sign-in card",
    handlers: signedOut,
    shown: (page) => page.getByText("Welcome back").waitFor(),
    onlyPreloaded: true,
  },
  {
    name: "dashboard of a signed-in start",
    handlers: signedIn,
    shown: (page) => page.getByText("~/sites/blog").waitFor(),
    onlyPreloaded: false, // its paths are in the monospace face, asked for when drawn
  },
];

for (const { name, handlers, shown, onlyPreloaded } of cases) {
  test(`the ${name}'s typefaces are asked for by the page shell`, async () => {
    const { page, errors, requested } = await open(handlers);
    await shown(page);
    await page.evaluate(() => document.fonts.ready);
    // The preloaded files are the body and title faces, and the screen draws in both.
    assert.equal(preloaded.length, 2, `preloaded: ${preloaded}`);
    assert.match(preloaded[0], /^\/assets\/cormorant-garamond-latin-wght-normal-[^/]+\.woff2$/);
    assert.match(preloaded[1], /^\/assets\/dm-sans-latin-opsz-normal-[^/]+\.woff2$/);
    const used = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === "loaded" && f.style === "normal").map((f) => f.family),
    );
    for (const family of ["DM Sans Variable", "Cormorant Garamond Variable"]) {
      assert.ok(used.includes(family), `${family} not drawn: ${used}`);
    }
    if (onlyPreloaded) assert.deepEqual(faces(requested), preloaded);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`the ${name} loads none of the editor's files`, async () => {
    const { page, errors, requested } = await open(handlers);
    await shown(page);
    const before = [...requested];
    assert.deepEqual(before.filter(isEditorFile), []);
    assert.deepEqual(scriptsAndSheets(before), [...named].sort());
    for (const file of named) {
      const text = fs.readFileSync(path.join(distDir, file), "utf8");
      assert.deepEqual(EDITOR_CODE.filter((marker) => text.includes(marker)), [], `editor code in ${file}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("the entry script stays small", (t) => {
  const size = fs.statSync(path.join(distDir, entry)).size;
  t.diagnostic(`entry script ${entry}: ${size} bytes`);
  assert.ok(size < ENTRY_LIMIT, `entry script is ${size} bytes`);
});

test("the editor's files load when it opens, and its canvas leaves with it", async () => {
  const { page, errors, requested } = await open(signedIn);
  await page.getByText("~/sites/blog").waitFor();
  const atStart = requested.length;
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const tree = page.getByRole("tree", { name: "Pages" });
  await tree.getByText("index.md").click();
  await page.getByText("Hello from the home page").first().waitFor();
  await page.locator("iframe").first().waitFor({ state: "attached" });
  const opened = requested.slice(atStart).map((u) => new URL(u).pathname);
  assert.ok(opened.some((p) => /\/VisualEditorView-[^/]*\.js$/.test(p)), `editor script not loaded: ${opened}`);
  assert.ok(opened.some((p) => /\/VisualEditorView-[^/]*\.css$/.test(p)), `editor stylesheet not loaded: ${opened}`);

  await page.getByRole("button", { name: "Dashboard" }).click();
  await page.getByText("~/sites/blog").waitFor();
  assert.equal(await page.locator("iframe").count(), 0);
  assert.equal(await page.locator("[class*='gjs-']").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
