// The open editor and the folder agree: a source file edited on disk (another editor, git)
// while its page is open shows within a few seconds where nothing is unsaved; where edits are
// unsaved, the user is asked and keeps theirs or takes the disk's. No save writes a page or a
// file older than the disk's unless the user chose to keep theirs.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, shot, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";
import { chunkId, page as sitePage, pages, sources, SOURCE_HANDLERS } from "./fixtures/site.mjs";

const browser = useBrowser();
const SOURCES = sources();

const handlers = `{
  ${SIGNED_IN_WATCHING}
  ${SOURCE_HANDLERS}
  // The watched folder's pass after a change moves the status.
  get_sync_status: (_a, s) => ({ is_syncing: false, is_watching: true, pending_files: 0, synced_files: 4, last_sync: s.lastSync ?? null, folder_path: "/home/ada/site" }),
  cache_site_page: (a, s) => { s.pages[a.path] = a.html; s.cached = [...(s.cached || []), a.path]; return null; },
  trigger_sync: () => null,
  get_site_page: (a, s) => {
    if (!(a.path in s.pages)) throw "Page not found: " + a.path;
    return s.pages[a.path];
  },
}`;

// A change shows within a few seconds; this bounds the wait on a loaded machine.
const SOON = 15_000;

const id = (n) => `#${chunkId("index.md", n)}`;
const source = (page) => page.getByRole("textbox", { name: "Markdown source" });
const saveButton = (page) => page.getByRole("button", { name: "Save Changes" });
const stored = (page) => page.evaluate(() => window.__kelvo.state);
const shownSource = (page, text, timeout) =>
  page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, text, { timeout });
const canvasHeading = (page, text, timeout) =>
  page.waitForFunction(
    (t) => document.querySelector(".gjs-frame")?.contentDocument.querySelector("h1")?.textContent === t,
    text,
    { timeout },
  );

// index.md's heading changed on disk, as another editor writes it, and the cached page with it,
// as the watched folder forwards the edit before its sync pass.
const DISK = SOURCES["index.md"].replace("# Home Kitchen\n", "# Home Kitchen, from disk\n");
const editOnDisk = (page, text = DISK) =>
  page.evaluate(
    ([t, html]) => {
      window.__kelvo.state.sources["index.md"] = t;
      window.__kelvo.state.pages["index.html"] = html;
      window.__kelvo.state.lastSync = (window.__kelvo.state.lastSync ?? 1_700_000_000) + 1;
    },
    [text, sitePage("index.md", text)],
  );

async function openEditor() {
  const { page, errors } = await openApp(browser.context, { handlers, state: { sources: SOURCES, pages: pages() } });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator(`${id(0)} h1`).waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  // The heading selected: the source pane shows index.md.
  await canvas.locator(`${id(0)} h1`).click();
  await shownSource(page, SOURCES["index.md"]);
  return { page, errors, canvas };
}

// Text typed in the source pane at the end of the heading's line.
async function typeAtHeadingEnd(page, text) {
  const at = SOURCES["index.md"].indexOf("# Home Kitchen\n") + "# Home Kitchen".length;
  await source(page).focus();
  await source(page).evaluate((t, n) => t.setSelectionRange(n, n), at);
  await page.keyboard.type(text);
}

// Every mapped element of a page names the range of its block in `text`.
function ranges(html) {
  return [...html.matchAll(/id="([^"]+)" data-source-file="index.md" data-source-start="(\d+)" data-source-end="(\d+)"/g)]
    .map((m) => [m[1], Number(m[2]), Number(m[3])]);
}

// Types " more" after the "Bake" heading of the disk's text and saves; the edit lands in the
// disk's text, at its place. Returns what was stored.
async function bakeMoreSaved(page) {
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator(`${id(4)} h2`).dblclick();
  await page.keyboard.press("End");
  await page.keyboard.type(" more");
  await canvas.locator(`${id(0)} h1`).click();
  await shownSource(page, DISK.replace("## Bake\n", "## Bake more\n"));
  await saveButton(page).click();
  await saveButton(page).waitFor({ state: "detached" });
  const state = await stored(page);
  assert.equal(state.sources["index.md"], DISK.replace("## Bake\n", "## Bake more\n"));
  assert.match(state.pages["index.html"], /<h1>Home Kitchen, from disk<\/h1>/);
  return state;
}

test("a file edited on disk with nothing unsaved shows in the canvas and the pane within seconds", async () => {
  const { page, errors } = await openEditor();
  await editOnDisk(page);
  await canvasHeading(page, "Home Kitchen, from disk", SOON);
  await shownSource(page, DISK, SOON);
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  assert.equal(await saveButton(page).count(), 0);
  assert.equal(await page.getByText("Unsaved Edits").count(), 0);
  assert.equal(await page.getByRole("alert").count(), 0);
  // An edit now lands in the disk's text, at its place.
  await bakeMoreSaved(page);
  assert.deepEqual(errors, []);
  await page.close();
});

test("Reset after a change on disk shows the disk's page and offers no save", async () => {
  const { page, canvas } = await openEditor();
  await canvas.locator(`${id(4)} h2`).click();
  await page.getByRole("toolbar", { name: "Element toolbar" }).getByRole("button", { name: "Italic" }).click();
  await saveButton(page).waitFor();
  await editOnDisk(page);
  await page.getByRole("button", { name: "Reset" }).click();
  await canvasHeading(page, "Home Kitchen, from disk");
  await shownSource(page, DISK);
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  // Long enough for the folder to be looked at again.
  await page.waitForTimeout(3000);
  assert.equal(await saveButton(page).count(), 0);
  assert.equal(await canvas.locator(`${id(4)} h2`).evaluate((el) => getComputedStyle(el).fontStyle), "normal");
  assert.equal((await stored(page)).cached, undefined);
  await page.close();
});

test("unsaved edits of a file changed on disk: the user keeps theirs and the save writes them over the disk's", async () => {
  const { page, canvas } = await openEditor();
  // "!" typed at the end of the heading's line in the pane.
  await typeAtHeadingEnd(page, "!");
  const mine = SOURCES["index.md"].replace("# Home Kitchen\n", "# Home Kitchen!\n");
  await shownSource(page, mine);
  await page.getByText("Unsaved Edits").waitFor();
  await editOnDisk(page);
  const notice = page.getByRole("alert").filter({ hasText: "index.md changed on disk while you have unsaved edits of it." });
  await notice.waitFor({ timeout: SOON });
  assert.equal(await saveButton(page).isDisabled(), true);
  await shot(page, "editor-disk-question");
  await notice.getByRole("button", { name: "Keep My Edits" }).click();
  await notice.waitFor({ state: "detached" });
  assert.equal(await source(page).inputValue(), mine);
  assert.equal(await canvas.locator(`${id(0)} h1`).textContent(), "Home Kitchen!");
  await saveButton(page).click();
  await saveButton(page).waitFor({ state: "detached" });
  await page.waitForFunction(() => window.__kelvo.calls.some((c) => c.cmd === "trigger_sync"));
  const state = await stored(page);
  assert.equal(state.sources["index.md"], mine);
  assert.match(state.pages["index.html"], /<h1>Home Kitchen!<\/h1>/);
  assert.equal(await page.getByRole("alert").count(), 0);
  await page.close();
});

test("unsaved edits of a file changed on disk: the user takes the disk's and nothing is left to save", async () => {
  const { page, canvas } = await openEditor();
  await typeAtHeadingEnd(page, "!");
  await page.getByText("Unsaved Edits").waitFor();
  await saveButton(page).waitFor();
  await editOnDisk(page);
  const notice = page.getByRole("alert").filter({ hasText: "index.md changed on disk" });
  await notice.getByRole("button", { name: "Use Disk Version" }).click({ timeout: SOON });
  await canvasHeading(page, "Home Kitchen, from disk");
  await shownSource(page, DISK);
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  assert.equal(await page.getByText("Unsaved Edits").count(), 0);
  await saveButton(page).waitFor({ state: "detached" });
  // The disk's page carries the disk's ranges; the pane's chunks are that page's.
  assert.deepEqual(
    await canvas.locator("[data-source-file='index.md']").evaluateAll((els) =>
      els.map((e) => [e.id, Number(e.dataset.sourceStart), Number(e.dataset.sourceEnd)])),
    ranges(sitePage("index.md", DISK)),
  );
  assert.equal((await stored(page)).sources["index.md"], DISK);
  assert.equal((await calls(page)).filter((c) => c.cmd === "write_local_source_file").length, 0);
  await page.close();
});

test("a save clicked before the change on disk was seen writes nothing and asks", async () => {
  const { page } = await openEditor();
  await typeAtHeadingEnd(page, "!");
  await page.getByText("Unsaved Edits").waitFor();
  await editOnDisk(page);
  await saveButton(page).click();
  await page.getByRole("alert").filter({ hasText: "index.md changed on disk" }).waitFor({ timeout: SOON });
  const state = await stored(page);
  assert.equal(state.sources["index.md"], DISK);
  assert.equal(state.cached, undefined, "no page was cached");
  await page.close();
});

test("a page that cannot take the change on disk at once waits for its build, then shows it", async () => {
  const { page, canvas } = await openEditor();
  // The file changes and the page does not (the service builds it later).
  await page.evaluate((t) => {
    window.__kelvo.state.sources["index.md"] = t;
    window.__kelvo.state.lastSync = (window.__kelvo.state.lastSync ?? 1_700_000_000) + 1;
  }, DISK);
  const notice = page.getByRole("status").filter({ hasText: "index.md changed on disk, and the page is being rebuilt from it." });
  await notice.waitFor({ timeout: SOON });
  await shownSource(page, DISK, SOON);
  assert.equal(await source(page).evaluate((t) => t.readOnly), true);
  assert.equal(await canvas.locator(`${id(0)} h1`).textContent(), "Home Kitchen");
  // The page takes no click while it waits: the cover is over it.
  const box = await canvas.locator(`${id(4)} h2`).boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  assert.equal(
    await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest("[data-testid=rebuild-cover]") != null, [x, y]),
    true,
  );
  await page.mouse.dblclick(x, y);
  assert.equal(await canvas.locator("[contenteditable=true]").count(), 0);
  // Nothing of the page was placed in the file (or refused) meanwhile.
  assert.equal(await page.getByRole("alert").count(), 0);
  await shot(page, "editor-rebuild-waiting");
  const fetchesBefore = (await calls(page)).filter((c) => c.cmd === "get_site_page").length;
  // Built: the page shows within a few seconds, in the same window.
  await page.evaluate(() => (window.__sameWindow = true));
  await page.evaluate((html) => (window.__kelvo.state.pages["index.html"] = html), sitePage("index.md", DISK));
  await canvasHeading(page, "Home Kitchen, from disk", SOON);
  await notice.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.__sameWindow), true);
  assert.equal(await source(page).evaluate((t) => t.readOnly), false);
  assert.ok((await calls(page)).filter((c) => c.cmd === "get_site_page").length > fetchesBefore);
  // An edit now lands in the disk's text.
  const state = await bakeMoreSaved(page);
  assert.match(state.pages["index.html"], /<h2>Bake more<\/h2>/);
  await page.close();
});
