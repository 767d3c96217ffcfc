// What the user does in the editor's real canvas is shown, saved and never dropped without a
// question: style-only edits count as unsaved and reach the saved page, the toolbar reads and
// changes the element that was clicked, and leaving with unsaved edits asks first.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";
import { chunkId, pages, sources, SOURCE_HANDLERS } from "./fixtures/site.mjs";

const browser = useBrowser();
const SOURCES = sources();

const handlers = `{
  ${SIGNED_IN_WATCHING}
  ${SOURCE_HANDLERS}
  cache_site_page: (a, s) => { s.pages[a.path] = a.html; return null; },
  trigger_sync: () => null,
  get_site_page: (a, s) => {
    if (!(a.path in s.pages)) throw "Page not found: " + a.path;
    return s.pages[a.path];
  },
}`;

const id = (n, file = "index.md") => `#${chunkId(file, n)}`;
const saveButton = (page) => page.getByRole("button", { name: "Save Changes" });
const toolbar = (page) => page.getByRole("toolbar", { name: "Element toolbar" });
const stored = (page) => page.evaluate(() => window.__kelvo.state);
const fetchedPages = async (page) => (await calls(page)).filter((c) => c.cmd === "get_site_page").map((c) => c.args.path);

async function openEditor(sitePages = pages()) {
  const { page, errors } = await openApp(browser.context, { handlers, state: { sources: SOURCES, pages: sitePages } });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator(`${id(0)} h1`).waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  return { page, errors, canvas };
}

const chooseFolder = async (page, name) => {
  await page.getByRole("tree", { name: "Pages" }).getByText(name, { exact: true }).click();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
};

async function save(page) {
  await saveButton(page).click();
  await saveButton(page).waitFor({ state: "detached" });
  await page.waitForFunction(() => window.__kelvo.calls.some((c) => c.cmd === "trigger_sync"));
}

// The style rules of the saved page's one style element.
const savedCss = (html) => /<style>([\s\S]*?)<\/style>/.exec(html)?.[1] ?? "";

test("a style-only edit raises Save Changes and the saved page carries it", async () => {
  const { page, errors, canvas } = await openEditor();
  await canvas.locator(`${id(4)} h2`).click();
  await toolbar(page).getByRole("button", { name: "Italic" }).click();
  await saveButton(page).waitFor();
  await page.getByRole("button", { name: "Align center" }).click();
  await save(page);
  const html = (await stored(page)).pages["index.html"];
  const heading = /<h2 id="([^"]+)">Bake<\/h2>/.exec(html);
  assert.ok(heading, "the heading carries the id its style rule names");
  const rule = new RegExp(`#${heading[1]}\\{([^}]*)\\}`).exec(savedCss(html));
  assert.ok(rule, `a rule for #${heading[1]} in ${savedCss(html)}`);
  assert.match(rule[1], /font-style:italic;/);
  assert.match(rule[1], /text-align:center;/);
  // Nothing else changed: the source file is not touched by a style edit.
  assert.equal((await stored(page)).sources["index.md"], SOURCES["index.md"]);
  assert.deepEqual(errors, []);
  await page.close();
});

// Where the canvas frame is in the window.
const frameTop = async (page) => (await page.locator(".gjs-frame").boundingBox()).y;

test("a first spacing-handle drag counts every pixel the pointer moved, and nothing moves the canvas meanwhile", async () => {
  const { page, canvas } = await openEditor();
  await canvas.locator(`${id(4)} h2`).click();
  const handle = canvas.locator('.sc-handle[data-property="padding-top"]');
  const box = await handle.boundingBox();
  const top = await frameTop(page);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 24, { steps: 6 });
  assert.equal(await frameTop(page), top, "the canvas stays where it was during the drag");
  assert.equal(await canvas.locator(`${id(4)} h2`).evaluate((el) => getComputedStyle(el).paddingTop), "24px");
  await page.mouse.up();
  await saveButton(page).waitFor();
  await save(page);
  const html = (await stored(page)).pages["index.html"];
  const heading = /<h2 id="([^"]+)">Bake<\/h2>/.exec(html);
  assert.ok(heading, "the heading carries the id its style rule names");
  assert.match(savedCss(html), new RegExp(`#${heading[1]}\\{[^}]*padding-top:24px;`));
  await page.close();
});

test("a spacing-handle drag at half zoom counts the pointer's move in the page's pixels", async () => {
  const { page, canvas } = await openEditor();
  for (const _ of [1, 2, 3, 4, 5]) await page.getByRole("button", { name: "Zoom out" }).click();
  await page.getByText("50%", { exact: true }).waitFor();
  await canvas.locator(`${id(4)} h2`).click();
  const handle = canvas.locator('.sc-handle[data-property="margin-bottom"]');
  await handle.waitFor();
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 10, { steps: 5 });
  await page.mouse.up();
  assert.equal(await canvas.locator(`${id(4)} h2`).evaluate((el) => getComputedStyle(el).marginBottom), "20px");
  await page.close();
});

test("the toolbar reads and changes the clicked element inside its mapped block", async () => {
  // The page's own stylesheet sizes its main heading (the canvas's framework resets headings).
  const site = pages();
  site["index.html"] = site["index.html"].replace("<style>", "<style>h1 { font-size: 32px; font-weight: 700; }\n");
  const { page, canvas } = await openEditor(site);
  const heading = canvas.locator(`${id(0)} h1`);
  await heading.click();
  await toolbar(page).waitFor();
  assert.equal(await toolbar(page).getByRole("button", { name: "Bold" }).getAttribute("aria-pressed"), "true");
  assert.equal(await toolbar(page).getByRole("group", { name: "Font size" }).textContent(), "32");

  await toolbar(page).getByRole("button", { name: "Colour" }).click();
  await page.getByRole("textbox", { name: "Hex" }).fill("#aa3300");
  assert.equal(await heading.evaluate((el) => getComputedStyle(el).color), "rgb(170, 51, 0)");
  assert.equal(await canvas.locator(id(0)).evaluate((el) => getComputedStyle(el).backgroundColor), "rgba(0, 0, 0, 0)");

  // An image and a link bring their own tools; the link's field offers the site's pages.
  await canvas.locator(`${id(2)} img`).click();
  await toolbar(page).getByRole("button", { name: "Image" }).waitFor();
  await canvas.locator(`${id(1)} a`).click();
  await toolbar(page).getByRole("button", { name: "Link" }).click();
  await page.getByRole("textbox", { name: "Link address" }).focus();
  assert.deepEqual(await page.getByRole("listbox", { name: "Pages" }).getByRole("option").allTextContents(),
    ["Home", "/parking", "/readme", "/slow", "/windows"]);
  await page.close();
});

test("Reload with unsaved edits asks first: keeping them keeps everything, discarding drops them", async () => {
  const { page, canvas } = await openEditor();
  await canvas.locator(`${id(4)} h2`).click();
  await toolbar(page).getByRole("button", { name: "Italic" }).click();
  await saveButton(page).waitFor();

  const question = page.getByRole("alertdialog", { name: "Discard unsaved changes?" });
  await page.getByRole("button", { name: "Reload" }).click();
  await question.getByRole("button", { name: "Keep Editing" }).click();
  await question.waitFor({ state: "detached" });
  await saveButton(page).waitFor();
  assert.equal(await canvas.locator(`${id(4)} h2`).evaluate((el) => getComputedStyle(el).fontStyle), "italic");
  assert.equal((await calls(page)).filter((c) => c.cmd === "get_manifest").length, 1);

  await page.getByRole("button", { name: "Reload" }).click();
  await question.getByRole("button", { name: "Discard Changes" }).click();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  await canvas.locator(`${id(4)} h2`).waitFor();
  assert.equal(await canvas.locator(`${id(4)} h2`).evaluate((el) => getComputedStyle(el).fontStyle), "normal");
  assert.equal(await saveButton(page).count(), 0);
  await page.close();
});

test("leaving the editor with unsaved edits asks first; without edits it does not", async () => {
  const { page, canvas } = await openEditor();
  const question = page.getByRole("alertdialog", { name: "Discard unsaved changes?" });
  const rail = page.getByRole("navigation", { name: "Main" });
  await canvas.locator(`${id(4)} h2`).click();
  await toolbar(page).getByRole("button", { name: "Bold" }).click();
  await saveButton(page).waitFor();

  await rail.getByRole("button", { name: "Settings" }).click();
  await page.keyboard.press("Escape");
  await question.waitFor({ state: "detached" });
  await saveButton(page).waitFor();

  await rail.getByRole("button", { name: "Settings" }).click();
  await question.getByRole("button", { name: "Discard Changes" }).click();
  await page.getByRole("heading", { name: "Settings" }).first().waitFor();

  // Back in the editor with nothing unsaved, leaving asks nothing.
  await rail.getByRole("button", { name: "Visual Editor" }).click();
  await canvas.locator(`${id(0)} h1`).waitFor();
  await rail.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings" }).first().waitFor();
  assert.equal(await question.count(), 0);
  await page.close();
});

// Choosing another page keeps the edited page's buffer, so it asks nothing.
test("text still being typed when another page is chosen is kept for that page", async () => {
  const { page, canvas } = await openEditor();
  const heading = canvas.locator(`${id(4)} h2`);
  await heading.dblclick();
  await page.keyboard.press("End");
  await page.keyboard.type(" more");
  await chooseFolder(page, "readme");
  await canvas.getByText("Kelvo Notes", { exact: true }).waitFor();
  await chooseFolder(page, "Homepage");
  assert.equal(await heading.textContent(), "Bake more");
  await save(page);
  const state = await stored(page);
  assert.match(state.pages["index.html"], /<h2[^>]*>Bake more<\/h2>/);
  assert.equal(state.sources["index.md"], SOURCES["index.md"].replace("## Bake\n", "## Bake more\n"));
  // The edited page came from its buffer, not from the service again.
  assert.deepEqual(await fetchedPages(page), ["index.html", "readme/index.html"]);
  await page.close();
});

test("zoom comes back to 100 % from 25 % and the overlays follow it", async () => {
  const { page, canvas } = await openEditor();
  const shown = page.getByText(/^\d+%$/);
  for (let i = 0; i < 8; i++) await page.getByRole("button", { name: "Zoom out" }).click();
  assert.equal(await shown.textContent(), "25%");
  assert.ok(await page.getByRole("button", { name: "Zoom out" }).isDisabled());
  const seen = [];
  for (let i = 0; i < 8; i++) {
    await page.getByRole("button", { name: "Zoom in" }).click();
    seen.push(await shown.textContent());
  }
  assert.deepEqual(seen, ["30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"]);

  // Zoomed, the selection box still lies on the selected element.
  for (let i = 0; i < 5; i++) await page.getByRole("button", { name: "Zoom out" }).click();
  await canvas.locator(`${id(4)} h2`).click();
  await page.waitForFunction(() => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    const box = doc.querySelector(".custom-selection-box")?.getBoundingClientRect();
    const el = doc.querySelector("#index-md-4 h2").getBoundingClientRect();
    return box && ["x", "y", "width", "height"].every((k) => Math.abs(box[k] - el[k]) < 1);
  });
  await page.close();
});

test("a folder without a page clears the toolbar and the source of the page before", async () => {
  const { page, canvas } = await openEditor();
  await canvas.locator(`${id(0)} h1`).click();
  await toolbar(page).waitFor();
  const area = page.getByRole("textbox", { name: "Markdown source" });
  await area.waitFor();
  await page.evaluate(() => delete window.__kelvo.state.pages["windows/index.html"]);
  await page.getByRole("tree", { name: "Pages" }).getByText("windows", { exact: true }).click();
  await page.getByText("No page for this folder").waitFor();
  await toolbar(page).waitFor({ state: "detached" });
  await area.waitFor({ state: "detached" });
  await page.getByText("Click an element to edit its source").waitFor();
  await page.close();
});

test("the source pane shows the text as typed and highlights the selected element's chunk", async () => {
  const { page, canvas } = await openEditor();
  await canvas.locator(`${id(4)} h2`).click();
  const area = page.getByRole("textbox", { name: "Markdown source" });
  await area.waitFor();
  await page.waitForFunction(() => document.querySelector("[data-testid='active-chunk']")?.textContent === "## Bake");
  assert.equal(await area.evaluate((el) => getComputedStyle(el).fontVariantLigatures), "none");
  // The highlight is laid out as the text is: same width, same wrapped height, same scroll.
  const boxes = await area.evaluate((t) => {
    const b = t.previousElementSibling;
    return [[t.clientWidth, t.scrollHeight, t.scrollTop], [b.clientWidth, b.scrollHeight, b.scrollTop]];
  });
  assert.deepEqual(boxes[1], boxes[0]);
  await page.close();
});

// A block chosen by moving the source pane's caret into its chunk: the canvas follows the
// store's selection and selects the block's mapping wrapper.
async function selectBlockFromSource(page, canvas, n, line) {
  const area = page.getByRole("textbox", { name: "Markdown source" });
  await area.waitFor();
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, SOURCES["index.md"]);
  const at = SOURCES["index.md"].indexOf(line) + 1;
  await area.evaluate((t, offset) => {
    t.focus();
    t.setSelectionRange(offset, offset);
  }, at);
  await area.press("ArrowRight");
  await canvas.locator(`${id(n)}.gjs-selected`).waitFor();
}

// The ids of the page's top-level blocks, in order.
const topLevel = (canvas) => canvas.locator(id(0)).evaluate((el) => [...el.parentElement.children].map((c) => c.id).filter((i) => i !== ""));

test("a block moved in the canvas lands between top-level blocks, never inside its neighbour's wrapper", async () => {
  const { page, errors, canvas } = await openEditor();
  await canvas.locator(`${id(0)} h1`).click();
  await selectBlockFromSource(page, canvas, 7, "> Bread is life.");
  const before = await topLevel(canvas);
  // Dragged over the lower half of an item deep inside the list's block.
  const move = canvas.getByRole("button", { name: "Move" });
  const from = await move.boundingBox();
  const item = await canvas.locator(`${id(5)} li`).nth(1).boundingBox();
  await page.mouse.move(from.x + 10, from.y + 10);
  await page.mouse.down();
  await page.mouse.move(item.x + 30, item.y + item.height * 0.75, { steps: 5 });
  await canvas.locator(".custom-drop-indicator").waitFor();
  await page.mouse.up();
  const want = before.filter((b) => b !== chunkId("index.md", 7));
  want.splice(want.indexOf(chunkId("index.md", 5)) + 1, 0, chunkId("index.md", 7));
  assert.deepEqual(await topLevel(canvas), want);
  assert.equal(await canvas.locator(`${id(5)} blockquote`).count(), 0);

  // The list's own source edits still land in the list, and the moved quote keeps its text.
  const area = page.getByRole("textbox", { name: "Markdown source" });
  const end = SOURCES["index.md"].indexOf("- Knead well") + "- Knead well".length;
  await area.evaluate((t, offset) => {
    t.focus();
    t.setSelectionRange(offset, offset);
  }, end);
  await page.keyboard.type("!");
  await page.waitForFunction(() =>
    document.querySelector(".gjs-frame").contentDocument.querySelectorAll("#index-md-5 li")[1]?.textContent === "Knead well!");
  assert.deepEqual(await canvas.locator(`${id(5)} li`).allTextContents(), ["Mix the flour", "Knead well!", "Enjoy"]);
  assert.equal(await canvas.locator(id(7)).textContent(), "Bread is life.");

  await save(page);
  const state = await stored(page);
  assert.equal(state.sources["index.md"], SOURCES["index.md"].replace("- Knead well\n", "- Knead well!\n"));
  const saved = [...state.pages["index.html"].matchAll(/<div id="(index-md-\d+)"/g)].map((m) => m[1]);
  assert.deepEqual(saved, want);
  assert.deepEqual(errors, []);
  await page.close();
});

test("Duplicate and Delete in the canvas act on the block the store selected", async () => {
  const { page, errors, canvas } = await openEditor();
  await canvas.locator(`${id(0)} h1`).click();
  await selectBlockFromSource(page, canvas, 7, "> Bread is life.");
  await canvas.getByRole("button", { name: "Duplicate" }).click();
  assert.equal(await canvas.locator("blockquote").count(), 2);
  // The copy is selected: deleting it leaves the original where it was.
  await canvas.getByRole("button", { name: "Delete" }).click();
  assert.equal(await canvas.locator("blockquote").count(), 1);
  assert.equal(await canvas.locator(`${id(7)} blockquote`).count(), 1);
  await toolbar(page).waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await page.close();
});
