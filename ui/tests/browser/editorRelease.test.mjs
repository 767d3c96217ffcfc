// What leaving the visual editor gives back: its canvas frame (element, window, document), the
// page library's model and the listeners it put on the interface's window and document must
// all be unreachable once the dashboard shows again, so the collector can take them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { openApp, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";

const browser = useBrowser();

const here = path.dirname(new URL(import.meta.url).pathname);
const state = {
  sources: { "blog/post.md": "# Blog post\n" },
  pages: { "index.html": fs.readFileSync(path.join(here, "fixtures", "blog.html"), "utf8") },
};
const handlers = `{
  ${SIGNED_IN_WATCHING}
  get_manifest: () => [{ path: "blog/post.md", size: 10, hash: null, uploaded_at: null, status: "synced" }],
  sync_project_structure: () => ({ version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: [] }),
  read_local_source_file: (a, s) => s.sources[a.path] ?? "",
  get_site_page: (a, s) => {
    if (!(a.path in s.pages)) throw "Page not found: " + a.path;
    return s.pages[a.path];
  },
}`;

// The objects a session leaves behind, each held only through a WeakRef in the page.
const HELD = ["frame", "frameWindow", "frameDocument", "editorModel", "component"];

async function holdEditorObjects(page) {
  await page.evaluate((names) => {
    const frame = document.querySelector(".gjs-frame");
    const heading = frame.contentDocument.querySelector("h1");
    // The library keeps its view on each element it draws; the view knows the model.
    const view = heading.__gjsv;
    const objects = [frame, frame.contentWindow, frame.contentDocument, view.em, view.model];
    window.__held = Object.fromEntries(names.map((name, i) => [name, new WeakRef(objects[i])]));
  }, HELD);
}

// The collector runs until what is unreachable is gone (a WeakRef is cleared at the end of a
// task, so each round is its own evaluation).
async function stillHeld(page, cdp) {
  let held = [];
  for (let round = 0; round < 5; round++) {
    await cdp.send("HeapProfiler.collectGarbage");
    held = await page.evaluate(() => Object.entries(window.__held).filter(([, ref]) => ref.deref() !== undefined).map(([name]) => name));
    if (held.length === 0) break;
  }
  return held;
}

// Listeners on the interface's own window and document, by event type.
async function listeners(page, cdp) {
  const count = {};
  for (const target of ["window", "document"]) {
    const { result } = await cdp.send("Runtime.evaluate", { expression: target });
    const { listeners: found } = await cdp.send("DOMDebugger.getEventListeners", { objectId: result.objectId });
    for (const l of found) count[`${target} ${l.type}`] = (count[`${target} ${l.type}`] ?? 0) + 1;
    await cdp.send("Runtime.releaseObject", { objectId: result.objectId });
  }
  return count;
}

async function openEditor(page) {
  await page.getByRole("button", { name: "Visual Editor" }).click();
  await page.frameLocator(".gjs-frame").locator("#blog-post-md-0 h1").waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
}

async function backToDashboard(page) {
  await page.getByRole("button", { name: "Dashboard" }).click();
  await page.getByText("Watching for changes").waitFor();
}

test("leaving the editor leaves its canvas and model unreachable", async () => {
  const { page, errors } = await openApp(browser.context, { handlers, state });
  const cdp = await page.context().newCDPSession(page);
  await page.getByText("Watching for changes").waitFor();
  await openEditor(page);
  await holdEditorObjects(page);
  assert.deepEqual(await stillHeld(page, cdp), HELD, "the editor's objects, while it is open");

  await backToDashboard(page);
  assert.deepEqual(await stillHeld(page, cdp), []);
  assert.deepEqual(errors, []);
  await cdp.detach();
  await page.close();
});

// WebKit keeps a canvas frame's document, and through it the whole editor, when the frame
// leaves the page with the page still in it: leaving empties the document first. Staying (the
// question about unsaved edits answered "Keep Editing") keeps the page.
test("leaving the editor empties the canvas's document before the view goes; staying keeps it", async () => {
  const { page, errors } = await openApp(browser.context, { handlers, state });
  await page.getByText("Watching for changes").waitFor();
  await openEditor(page);
  const heldPage = await page.evaluate(() => {
    window.__canvasDocument = document.querySelector(".gjs-frame").contentDocument;
    return window.__canvasDocument.querySelector("#blog-post-md-0 h1") !== null;
  });
  assert.equal(heldPage, true);

  // An unsaved edit, then "Keep Editing": the editor stays with its page.
  await page.frameLocator(".gjs-frame").locator("#blog-post-md-0 h1").click();
  await page.getByRole("button", { name: "Bold" }).click();
  await page.getByRole("button", { name: "Dashboard" }).click();
  await page.getByRole("button", { name: "Keep Editing" }).click();
  assert.equal(await page.evaluate(() => window.__canvasDocument.documentElement.childElementCount > 0), true);

  await page.getByRole("button", { name: "Dashboard" }).click();
  await page.getByRole("button", { name: "Discard Changes" }).click();
  await page.getByText("Watching for changes").waitFor();
  assert.equal(await page.evaluate(() => window.__canvasDocument.documentElement.childElementCount), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("leaving the editor takes back every listener it put on the window and the document", async () => {
  const { page, errors } = await openApp(browser.context, { handlers, state });
  const cdp = await page.context().newCDPSession(page);
  await page.getByText("Watching for changes").waitFor();
  // A first session loads the editor's code, whose modules may listen once for good; the
  // sessions after it must each leave the count as they found it.
  await openEditor(page);
  await backToDashboard(page);
  const before = await listeners(page, cdp);
  for (let session = 0; session < 2; session++) {
    await openEditor(page);
    await backToDashboard(page);
    assert.deepEqual(await listeners(page, cdp), before, `after session ${session + 2}`);
  }
  assert.deepEqual(errors, []);
  await cdp.detach();
  await page.close();
});

test("a typeface picked in the toolbar leaves the interface's document with the editor", async () => {
  const { page, errors } = await openApp(browser.context, { handlers, state });
  await page.getByText("Watching for changes").waitFor();
  await openEditor(page);
  await page.frameLocator(".gjs-frame").locator("#blog-post-md-0 h1").click();
  await page.getByTitle("Font").click();
  await page.getByRole("option", { name: "Playfair Display" }).click();
  const faces = () =>
    page.evaluate(() => ({
      sheets: [...document.head.querySelectorAll("style[data-font-family]")].map((s) => s.getAttribute("data-font-family")),
      faces: [...document.fonts].filter((f) => f.family.includes("Playfair")).length,
    }));
  await page.waitForFunction(() => document.head.querySelector("style[data-font-family]") !== null);
  assert.deepEqual((await faces()).sheets, ["Playfair Display"]);

  // The font is an unsaved edit: leaving asks first.
  await page.getByRole("button", { name: "Dashboard" }).click();
  await page.getByRole("button", { name: "Discard Changes" }).click();
  await page.getByText("Watching for changes").waitFor();
  assert.deepEqual(await faces(), { sheets: [], faces: 0 });
  assert.deepEqual(errors, []);
  await page.close();
});
