// The visual editor on an ordinary small site, the way a new user tries it: edits in the canvas
// and in the source pane, saves in between; after every save the local files and the service's
// pages hold exactly the edits and nothing else changed.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, settled, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";
import { chunkId, pages, sources, HELD_SLOW_PAGE, SOURCE_HANDLERS } from "./fixtures/site.mjs";

const browser = useBrowser();
const SOURCES = sources();

const handlers = `{
  ${SIGNED_IN_WATCHING}
  ${SOURCE_HANDLERS}
  read_local_source_file: (a, s) => { if (s.readsFail) throw "Permission denied"; return s.sources[a.path]; },
  cache_site_page: (a, s) => { s.pages[a.path] = a.html; s.cached = [...(s.cached || []), a.path]; return null; },
  trigger_sync: () => null,
  "app.set_unsaved_edits": (a, s) => { s.unsaved = [...(s.unsaved || []), a.unsaved]; return null; },
  "app.quit": (_a, s) => { s.quit = true; return null; },
  ${HELD_SLOW_PAGE}
}`;

async function openEditor() {
  const { page, errors } = await openApp(browser.context, { handlers, state: { sources: SOURCES, pages: pages() } });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator(`#${chunkId("index.md", 0)} h1`).waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  return { page, errors, canvas };
}

const chooseFolder = async (page, canvas, name, heading) => {
  await page.getByRole("tree", { name: "Pages" }).getByText(name, { exact: true }).click();
  await canvas.getByText(heading, { exact: true }).waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
};
const source = (page) => page.getByRole("textbox", { name: "Markdown source" });
const stored = (page) => page.evaluate(() => window.__kelvo.state);

// Double-click into an element and type at the end of its text (not only of the line a long
// paragraph wraps to), then leave it by clicking `leaveTo`: the edit reaches the source when
// editing ends.
async function typeInCanvas(page, element, text, leaveTo) {
  await element.dblclick();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text);
  await leaveTo.click();
}

// Where the character at `offset` of the source pane's text shows, found with a copy of the
// text area laid out the same way (long lines wrap in the narrow pane).
async function caretPoint(area, offset) {
  return area.evaluate((t, at) => {
    const style = getComputedStyle(t);
    const mirror = document.createElement("div");
    for (const p of ["fontFamily", "fontSize", "lineHeight", "letterSpacing", "paddingTop", "paddingRight",
      "paddingBottom", "paddingLeft", "borderTopWidth", "borderLeftWidth", "boxSizing", "tabSize"]) {
      mirror.style[p] = style[p];
    }
    Object.assign(mirror.style, { position: "absolute", top: "0", left: "0", visibility: "hidden",
      whiteSpace: "pre-wrap", overflowWrap: "break-word", width: `${t.clientWidth}px` });
    mirror.textContent = t.value.slice(0, at);
    const marker = document.createElement("span");
    marker.textContent = t.value.slice(at) || ".";
    mirror.appendChild(marker);
    document.body.appendChild(mirror);
    // Scrolled into the middle of the pane, as a user would before clicking.
    t.scrollTop = Math.max(0, marker.offsetTop - t.clientHeight / 2);
    const box = t.getBoundingClientRect();
    const x = box.left + marker.offsetLeft - t.scrollLeft;
    const y = box.top + marker.offsetTop - t.scrollTop + parseFloat(style.lineHeight) / 2;
    mirror.remove();
    return { x, y };
  }, offset);
}

async function clickInSource(page, offset, nudge) {
  const { x, y } = await caretPoint(source(page), offset);
  await page.mouse.click(x + nudge, y);
}

async function save(page) {
  const button = page.getByRole("button", { name: "Save Changes" });
  await button.click();
  await button.waitFor({ state: "detached" });
  await page.waitForFunction(() => window.__kelvo.calls.some((c) => c.cmd === "trigger_sync"));
}

// Every mapped element of a saved page names the range of its block in the saved source.
function assertRanges(html, file, text) {
  const found = [...html.matchAll(/id="([^"]+)" data-source-file="([^"]+)" data-source-start="(\d+)" data-source-end="(\d+)"/g)]
    .filter((m) => m[2] === file)
    .map((m) => [m[1], Number(m[3]), Number(m[4])]);
  const fresh = [...pages({ ...SOURCES, [file]: text })[file.replace(/index\.md$/, "index.html")]
    .matchAll(/id="([^"]+)" data-source-file="[^"]+" data-source-start="(\d+)" data-source-end="(\d+)"/g)]
    .map((m) => [m[1], Number(m[2]), Number(m[3])]);
  assert.deepEqual(found, fresh, "the saved page's ranges");
}

test("README edits in the canvas change only the typed characters of the file", async () => {
  const { page, errors, canvas } = await openEditor();
  await chooseFolder(page, canvas, "readme", "Kelvo Notes");
  const id = (n) => `#${chunkId("readme/index.md", n)}`;
  await typeInCanvas(page, canvas.locator(`${id(0)} h1`), " Handbook", canvas.locator(`${id(3)} p`));
  await typeInCanvas(page, canvas.locator(`${id(3)} p`), " Really.", canvas.locator(`${id(0)} h1`));
  await typeInCanvas(page, canvas.locator(`${id(4)} p`), " here", canvas.locator(`${id(0)} h1`));
  await typeInCanvas(page, canvas.locator(`${id(5)} p`), " Thanks.", canvas.locator(`${id(0)} h1`));
  await save(page);
  const want = SOURCES["readme/index.md"]
    .replace("Kelvo Notes\n", "Kelvo Notes Handbook\n")
    .replace("stars\\* here.", "stars\\* here. Really.")
    .replace("second line", "second line here")
    .replace("for more.", "for more. Thanks.");
  const state = await stored(page);
  assert.equal(state.sources["readme/index.md"], want);
  for (const file of ["index.md", "windows/index.md", "slow/index.md"]) assert.equal(state.sources[file], SOURCES[file]);
  const html = state.pages["readme/index.html"];
  assert.match(html, /<h1>Kelvo Notes Handbook<\/h1>/);
  assert.match(html, /<p align="center">/);
  assertRanges(html, "readme/index.md", want);
  assert.deepEqual(errors, []);
  await page.close();
});

test("ranges follow a saved canvas edit: a later source-pane edit lands in its own block", async () => {
  const { page, canvas } = await openEditor();
  const id = (n) => `#${chunkId("index.md", n)}`;
  await typeInCanvas(page, canvas.locator(`${id(0)} h1`), " Notes", canvas.locator(`${id(9)} p`));
  await save(page);
  const first = SOURCES["index.md"].replace("# Home Kitchen\n", "# Home Kitchen Notes\n");
  assert.equal((await stored(page)).sources["index.md"], first);

  // A click at the end of the "## Bake" line of the pane, then "!" typed there.
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, first);
  await clickInSource(page, first.indexOf("## Bake") + "## Bake".length, 3);
  await page.keyboard.type("!");
  await page.waitForFunction(() =>
    document.querySelector(".gjs-frame").contentDocument.querySelector("#index-md-4 h2")?.textContent === "Bake!");
  assert.deepEqual(
    await canvas.locator(`${id(5)} li`).allTextContents(),
    ["Mix the flour", "Knead well", "Enjoy"],
  );
  await save(page);
  const second = first.replace("## Bake\n", "## Bake!\n");
  const state = await stored(page);
  assert.equal(state.sources["index.md"], second);
  assertRanges(state.pages["index.html"], "index.md", second);
  await page.close();
});

test("a click into another block of the source pane leaves the caret where it was clicked", async () => {
  const { page, canvas } = await openEditor();
  await canvas.locator(`#${chunkId("index.md", 0)} h1`).click();
  const area = source(page);
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, SOURCES["index.md"]);
  // The start of the "- Knead well" line: in the list, not at its end.
  const at = SOURCES["index.md"].indexOf("- Knead well");
  await clickInSource(page, at, 1);
  await page.waitForFunction((n) => document.querySelector("[aria-label='Markdown source']").selectionStart === n, at);
  // The list's element is selected in the canvas; a moment later the caret is still there.
  await page.waitForFunction(() =>
    document.querySelector(".gjs-frame").contentDocument.querySelector("#index-md-5")?.classList.contains("gjs-selected"));
  await settled(page);
  await page.keyboard.type("QUICK ");
  assert.equal(await area.inputValue(), SOURCES["index.md"].replace("- Knead well", "QUICK - Knead well"));
  await page.close();
});

test("typing into an element double-clicked in the canvas stays in the canvas", async () => {
  const { page, canvas } = await openEditor();
  const heading = canvas.locator(`#${chunkId("index.md", 4)} h2`);
  await heading.dblclick();
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, SOURCES["index.md"]);
  // A focus change that would follow the selection has happened by then.
  await settled(page);
  await page.keyboard.press("End");
  await page.keyboard.type(" more");
  assert.equal(await heading.textContent(), "Bake more");
  assert.equal(await source(page).inputValue(), SOURCES["index.md"]);
  await canvas.locator(`#${chunkId("index.md", 9)} p`).click();
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t,
    SOURCES["index.md"].replace("## Bake\n", "## Bake more\n"));
  await page.close();
});

test("a file with CR LF line ends keeps them through source-pane and canvas edits", async () => {
  const { page, canvas } = await openEditor();
  await chooseFolder(page, canvas, "windows", "Windows notes");
  const id = (n) => `#${chunkId("windows/index.md", n)}`;
  await canvas.locator(`${id(1)} p`).click();
  const shown = SOURCES["windows/index.md"].replace(/\r\n/g, "\n");
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, shown);
  await clickInSource(page, shown.indexOf("are.") + "are.".length, 3);
  await page.keyboard.type(" Always.");
  await page.getByText("Unsaved Edits").waitFor();
  await typeInCanvas(page, canvas.locator(`${id(2)} li`).nth(1), " more", canvas.locator(`${id(0)} h1`));
  await page.waitForFunction(() => document.querySelector("[aria-label='Markdown source']").value.includes("- two more"));
  await save(page);
  const want = SOURCES["windows/index.md"].replace("are.\r\n", "are. Always.\r\n").replace("- two\r\n", "- two more\r\n");
  const state = await stored(page);
  assert.equal(state.sources["windows/index.md"], want);
  assertRanges(state.pages["windows/index.html"], "windows/index.md", want);
  await page.close();
});

test("a table cell edited in the source pane stays a table in the canvas and in the saved page", async () => {
  const { page, canvas } = await openEditor();
  const table = canvas.locator(`#${chunkId("index.md", 3)}`);
  await table.locator("td").first().click();
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, SOURCES["index.md"]);
  // After "| Rye | 12", the last cell of the table.
  await clickInSource(page, SOURCES["index.md"].indexOf("| Rye | 12") + "| Rye | 12".length, 1);
  await page.keyboard.type("0");
  await page.waitForFunction(() =>
    document.querySelector(".gjs-frame").contentDocument.querySelector("#index-md-3")?.textContent.includes("120"));
  assert.deepEqual(await table.locator("th").allTextContents(), ["Bread", "Hours"]);
  assert.deepEqual(await table.locator("td").allTextContents(), ["Sourdough", "24", "Rye", "120"]);
  await save(page);
  const want = SOURCES["index.md"].replace("| Rye | 12 |", "| Rye | 120 |");
  const state = await stored(page);
  assert.equal(state.sources["index.md"], want);
  // The saved page holds the table the service renders for the edited source.
  const block = (html) => /<div id="index-md-3"[^>]*>([\s\S]*?)<\/div>/.exec(html)?.[1].replace(/>\s+</g, "><");
  assert.equal(block(state.pages["index.html"]), block(pages({ ...SOURCES, "index.md": want })["index.html"]));
  await page.close();
});

test("a table cell edited in the canvas changes only that cell of the file", async () => {
  const { page, canvas, errors } = await openEditor();
  const table = canvas.locator(`#${chunkId("index.md", 3)}`);
  await typeInCanvas(page, table.locator("td").nth(2), " bread", canvas.locator(`#${chunkId("index.md", 0)} h1`));
  await page.waitForFunction(() => document.querySelector("[aria-label='Markdown source']")?.value.includes("| Rye bread |"));
  assert.deepEqual(await table.locator("td").allTextContents(), ["Sourdough", "24", "Rye bread", "12"]);
  await save(page);
  const want = SOURCES["index.md"].replace("| Rye | 12 |", "| Rye bread | 12 |");
  const state = await stored(page);
  assert.equal(state.sources["index.md"], want);
  assertRanges(state.pages["index.html"], "index.md", want);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a character typed in a table cell counts at once; a quit ends the typing first, and Save and Quit saves it", async () => {
  const { page, canvas, errors } = await openEditor();
  const cell = canvas.locator(`#${chunkId("index.md", 3)}`).locator("td").nth(2);
  await page.waitForFunction(() => window.__kelvo.state.unsaved?.length === 1);
  await cell.dblclick();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("s");
  // Told with the first character, the caret still in the cell and the file not yet changed.
  await page.waitForFunction(() => window.__kelvo.state.unsaved.length === 2);
  assert.deepEqual((await stored(page)).unsaved, [false, true]);
  assert.equal(await cell.evaluate((e) => e.isContentEditable), true);
  assert.equal(await source(page).inputValue(), SOURCES["index.md"]);

  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent("kelvo-event", { detail: { event: "quit-requested", payload: null } })));
  const question = page.getByRole("alertdialog", { name: "Quit with unsaved changes?" });
  await question.waitFor();
  // The typing ended before the question asked: the cell is left and its text is in the source.
  assert.equal(await cell.evaluate((e) => e.isContentEditable), false);
  const want = SOURCES["index.md"].replace("| Rye | 12 |", "| Ryes | 12 |");
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
  assert.deepEqual((await stored(page)).unsaved, [false, true]);
  await question.getByRole("button", { name: "Save and Quit" }).click();
  await page.waitForFunction(() => window.__kelvo.state.quit === true);
  const state = await stored(page);
  assert.equal(state.sources["index.md"], want);
  assert.deepEqual(state.cached, ["index.html"]);
  assert.match(state.pages["index.html"], /<td[^>]*>Ryes<\/td>/);
  assert.deepEqual(errors, []);
  await page.close();
});

test("choosing the homepage again while a slow page loads keeps the homepage", async () => {
  const { page, canvas } = await openEditor();
  await page.getByRole("tree", { name: "Pages" }).getByText("slow", { exact: true }).click();
  await page.waitForFunction(() => typeof window.__kelvo.state.releaseSlow === "function");
  await page.getByRole("tree", { name: "Pages" }).getByText("Homepage", { exact: true }).click();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  await canvas.getByText("Home Kitchen", { exact: true }).waitFor();
  // Only now does the slow page answer; it must not replace the homepage.
  await page.evaluate(() => window.__kelvo.state.releaseSlow());
  await page.waitForFunction(() => window.__kelvo.state.slowAnswered === true);
  await settled(page);
  await settled(page);
  assert.equal(await canvas.locator("h1").first().textContent(), "Home Kitchen");
  assert.equal(await canvas.getByText("Slow page").count(), 0);
  const fetched = (await calls(page)).filter((c) => c.cmd === "get_site_page").map((c) => c.args.path);
  assert.deepEqual(fetched, ["index.html", "slow/index.html"]);
  await page.close();
});

const readme = (n) => `#${chunkId("readme/index.md", n)}`;
// A block of a page as the page holds it: its wrapper and content.
const block = (html, id) => new RegExp(`<div id="${id}"[^>]*>[\\s\\S]*?</div>\\n?`).exec(html)?.[0].trim();
const PAGE_ONLY_NOTE =
  "Deleted, moved and duplicated blocks are not saved to the source files: the next site build undoes them.";

test("a page's own event attributes and scripts run nothing in the canvas and come back unchanged when saved", async () => {
  const { page, errors, canvas } = await openEditor();
  await chooseFolder(page, canvas, "readme", "Kelvo Notes");
  const fetched = pages()["readme/index.html"];
  const button = canvas.locator(`${readme(6)} button`);
  await button.click();
  await settled(page);
  // Neither the click's handler nor the page's script ran: the hours are still hidden, unmarked.
  assert.deepEqual(
    await canvas.locator("#hours").evaluate((el) => [el.hidden, el.dataset.ready ?? null, getComputedStyle(el).display]),
    [true, null, "none"],
  );
  assert.equal(await canvas.locator("body [onclick], body script").count(), 0);

  await typeInCanvas(page, canvas.locator(`${readme(3)} p`), " Really.", canvas.locator(`${readme(0)} h1`));
  await save(page);
  const state = await stored(page);
  const html = state.pages["readme/index.html"];
  assert.match(html, /stars\* here\. Really\.<\/p>/);
  // As the service renders the edited file: the blocks' own markup, their ranges moved on.
  const rendered = pages({ ...SOURCES, "readme/index.md": state.sources["readme/index.md"] })["readme/index.html"];
  assert.notEqual(rendered, fetched);
  for (const n of [6, 8]) {
    const id = chunkId("readme/index.md", n);
    assert.equal(block(html, id), block(rendered, id), id);
  }
  assert.doesNotMatch(html, /data-kelvo/);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a canvas edit its source cannot take leaves nothing of the editor in the saved page", async () => {
  const { page, errors, canvas } = await openEditor();
  await chooseFolder(page, canvas, "readme", "Kelvo Notes");
  const fetched = pages()["readme/index.html"];
  // The file cannot be read for the first edit: the element goes back to its source's text.
  await page.evaluate(() => { window.__kelvo.state.readsFail = true; });
  await typeInCanvas(page, canvas.locator(`${readme(3)} p`), " Really.", canvas.locator(`${readme(0)} h1`));
  await page.getByRole("alert").waitFor();
  await page.evaluate(() => { window.__kelvo.state.readsFail = false; });
  await typeInCanvas(page, canvas.locator(`${readme(0)} h1`), " Handbook", canvas.locator(`${readme(5)} p`));
  await save(page);
  const state = await stored(page);
  const html = state.pages["readme/index.html"];
  assert.match(html, /<h1>Kelvo Notes Handbook<\/h1>/);
  assert.equal(state.sources["readme/index.md"], SOURCES["readme/index.md"].replace("Kelvo Notes\n", "Kelvo Notes Handbook\n"));
  const rendered = pages({ ...SOURCES, "readme/index.md": state.sources["readme/index.md"] })["readme/index.html"];
  const id = chunkId("readme/index.md", 3);
  assert.equal(block(html, id), block(rendered, id));
  assert.deepEqual(html.match(/\s(?:draggable|contenteditable|data-gjs-[\w-]*)=|\sclass="gjs-/g), null);
  const ids = (text) => [...text.matchAll(/\sid="([^"]*)"/g)].map((m) => m[1]);
  assert.deepEqual(ids(html), ids(fetched));
  assert.deepEqual(errors, []);
  await page.close();
});

for (const action of ["Delete", "Duplicate", "Delete key"]) {
  test(`a block changed by ${action} is named as a change no source file keeps; the source stays as it was`, async () => {
    const { page, errors, canvas } = await openEditor();
    const note = page.getByRole("note");
    // Text alone reaches the source file: no note.
    await typeInCanvas(page, canvas.locator(`#${chunkId("index.md", 4)} h2`), " more", canvas.locator(`#${chunkId("index.md", 0)} h1`));
    await page.getByRole("button", { name: "Save Changes" }).waitFor();
    await settled(page);
    assert.equal(await note.count(), 0);

    const quote = canvas.locator(`#${chunkId("index.md", 7)} p`);
    await quote.click();
    await settled(page);
    if (action === "Delete key") await page.keyboard.press("Delete");
    else await canvas.getByRole("button", { name: action }).click();
    await note.waitFor();
    assert.equal((await note.textContent()).trim(), PAGE_ONLY_NOTE);
    assert.equal(await canvas.locator("blockquote p").count(), action === "Duplicate" ? 2 : 0);

    await save(page);
    assert.equal(await note.count(), 0);
    const state = await stored(page);
    assert.equal(state.sources["index.md"], SOURCES["index.md"].replace("## Bake\n", "## Bake more\n"));
    assert.equal([...state.pages["index.html"].matchAll(/<p>Bread is life\.<\/p>/g)].length, action === "Duplicate" ? 2 : 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

// The README page of centred raw HTML and ordinary Markdown shapes.
const parkingId = (n) => `#${chunkId("parking/index.md", n)}`;
const PARKING = SOURCES["parking/index.md"];

// Waits up to 5 s for the canvas's caret to be in `element` (with `atEnd`, collapsed at the end
// of its text); whether it came there.
const waitCaret = (element, atEnd) =>
  element
    .evaluate(
      (e, end) =>
        new Promise((resolve) => {
          const doc = e.ownerDocument;
          const there = () => {
            const s = doc.getSelection();
            if (!e.isContentEditable || !s || !s.focusNode || !e.contains(s.focusNode)) return false;
            if (!end) return true;
            const rest = doc.createRange();
            rest.setStart(s.focusNode, s.focusOffset);
            rest.setEnd(e, e.childNodes.length);
            return s.isCollapsed && rest.toString().trim() === "";
          };
          const t0 = Date.now();
          const look = () => {
            if (there()) resolve(true);
            else if (Date.now() - t0 > 5000) resolve(false);
            else setTimeout(look, 50);
          };
          look();
        }),
      atEnd,
    )
    .catch(() => false);

// Double-click into the last line of an element's text (not onto a picture above it), type at
// its end and leave it by clicking `leaveTo`. Not at the middle of its bottom edge: the first
// click selects the element, and on a slow machine the second then lands on the padding handle
// drawn there. Keys go only once the caret is at the end of the element: on a loaded machine the
// editor takes a moment to make it editable, and an element above it that an edit or a refusal
// changed can move it between the two clicks.
async function typeAtEnd(page, element, text, leaveTo) {
  for (let tries = 1; ; tries++) {
    const box = await element.boundingBox();
    await element.dblclick({ position: { x: box.width / 4, y: box.height - 8 } });
    if (await waitCaret(element, false)) {
      await page.keyboard.press("Control+End");
      if (await waitCaret(element, true)) break;
    }
    if (tries === 3) throw new Error("the caret did not reach the end of the element");
  }
  await page.keyboard.type(text);
  await leaveTo.click();
}

// Saves, and checks that the README page's file and page were stored as `want` says, with no
// page error; closes the page.
async function savedAs(page, want, errors) {
  await save(page);
  const state = await stored(page);
  assert.equal(state.sources["parking/index.md"], want);
  assertRanges(state.pages["parking/index.html"], "parking/index.md", want);
  assert.deepEqual(errors, []);
  await page.close();
}

// Types each edit at the end of its element of the README page, waiting for the source pane to
// show the source's text changed as the edit says; returns the source's text after them all.
async function typeEdits(page, canvas, edits) {
  let want = PARKING;
  for (const [n, inner, typed, from, to] of edits) {
    await typeAtEnd(page, canvas.locator(`${parkingId(n)} ${inner}`), typed, canvas.locator(`${parkingId(0)} h1`));
    want = want.replace(from, to);
    await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
  }
  return want;
}

test("ordinary typing in a README's lists, links and raw HTML lands in the file", async () => {
  const { page, errors, canvas } = await openEditor();
  await chooseFolder(page, canvas, "parking", "Parking");
  const edits = [
    // [block, element in it, typed, the source's text before and after]
    [3, "li >> nth=0", " for free", "- Park behind the bakery\n", "- Park behind the bakery for free\n"],
    [3, "li li", " always", "Locks are free\n", "Locks are free always\n"],
    [4, "p", " today", "(https://example.org/map)\n", "(https://example.org/map) today\n"],
    [2, "h2", " nearby", "Parking</h2>", "Parking nearby</h2>"],
    [6, "p", " Sundays too", "until late.</p>", "until late. Sundays too</p>"],
    [7, "p", " on weekdays", "close at 10.</p>", "close at 10. on weekdays</p>"],
  ];
  const want = await typeEdits(page, canvas, edits);
  assert.equal(await page.getByRole("alert").count(), 0, "no edit was refused");
  await savedAs(page, want, errors);
});

test("text typed at the end of centred raw HTML changes only the typed characters", async () => {
  const { page, canvas } = await openEditor();
  await chooseFolder(page, canvas, "parking", "Parking");
  await typeAtEnd(page, canvas.locator(`${parkingId(1)} p`), " X", canvas.locator(`${parkingId(7)} p`));
  await typeAtEnd(page, canvas.locator(`${parkingId(0)} h1`), " Guide", canvas.locator(`${parkingId(7)} p`));
  const want = PARKING.replace("of the README.\n</p>", "of the README. X\n</p>").replace("Kelvo Parking\n</h1>", "Kelvo Parking Guide\n</h1>");
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
  await save(page);
  assert.equal((await stored(page)).sources["parking/index.md"], want);
  await page.close();
});

for (const [name, editedBefore] of [["on a page without edits", false], ["after an edit that was placed", true]]) {
  test(`a refused canvas edit keeps the typed text to copy and leaves the editor as it was (${name})`, async () => {
    const { page, canvas, errors } = await openEditor();
    await chooseFolder(page, canvas, "parking", "Parking");
    let want = PARKING;
    if (editedBefore) {
      await typeAtEnd(page, canvas.locator(`${parkingId(2)} h2`), " nearby", canvas.locator(`${parkingId(7)} p`));
      want = want.replace("Parking</h2>", "Parking nearby</h2>");
      await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
    }
    // A line break typed in the paragraph is not placed in the file; the text after it is long
    // enough to wrap, so putting the element back moves what lies below it.
    const typed = "and on every public holiday of the year, all day long, as the town council decided";
    const bold = canvas.locator(`${parkingId(5)} p`);
    await bold.dblclick();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type(typed);
    // A click near the top of the next paragraph ends the typing; the edit is refused while the
    // button is still down, as in a person's click, and nothing may move under the pointer
    // (away from the handles that frame the paragraph being typed in).
    const next = await canvas.locator(`${parkingId(6)} p`).boundingBox();
    await page.mouse.move(next.x + 30, next.y + 4);
    await page.mouse.down();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    await settled(page);
    await page.mouse.up();
    await page.waitForFunction((id) =>
      document.querySelector(".gjs-frame").contentDocument.querySelector(`${id} p`)?.textContent === "Spaces are free on Sundays",
    parkingId(5));
    await settled(page);
    // The clicked paragraph is selected, its source shown; nothing new to save, no style note.
    const selected = () => page.evaluate(() =>
      [...document.querySelector(".gjs-frame").contentDocument.querySelectorAll(".gjs-selected")]
        .map((e) => `${e.localName} in ${e.parentElement?.id}`));
    assert.deepEqual(await selected(), [`p in ${chunkId("parking/index.md", 6)}`]);
    assert.equal(await source(page).inputValue(), want);
    assert.equal(await page.getByRole("button", { name: "Save Changes" }).count(), editedBefore ? 1 : 0);
    assert.equal(await page.getByRole("note").count(), 0);
    // The notice says why and keeps what was typed, to copy.
    assert.match(await alert.textContent(), /could not be placed in parking\/index\.md without doubt/);
    assert.equal(await alert.locator(".select-all").textContent(), typed);
    // Bold acts on the selected paragraph, not on the page.
    await page.getByRole("toolbar", { name: "Element toolbar" }).getByRole("button", { name: "Bold" }).click();
    const weights = await page.evaluate((id) => {
      const doc = document.querySelector(".gjs-frame").contentDocument;
      return [getComputedStyle(doc.querySelector(`${id} p`)).fontWeight, getComputedStyle(doc.querySelector("main")).fontWeight];
    }, parkingId(6));
    assert.deepEqual(weights, ["700", "400"]);
    await save(page);
    const state = await stored(page);
    assert.equal(state.sources["parking/index.md"], want);
    // The paragraph is saved as it was fetched.
    const block = (html) => new RegExp(`<div id="${chunkId("parking/index.md", 5)}"[^>]*>([\\s\\S]*?)</div>`).exec(html)?.[1].trim();
    assert.equal(block(state.pages["parking/index.html"]), block(pages()["parking/index.html"]));
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("typed text stays in the block it was typed in: a list of links, tables, raw HTML, a line break and bold", async () => {
  const { page, errors, canvas } = await openEditor();
  await chooseFolder(page, canvas, "parking", "Parking");
  const edits = [
    // [block, element in it, typed, the source's text before and after]
    [8, "li >> nth=0", " and light", "- Fast\n", "- Fast and light\n"],
    [9, "td >> nth=0", " noon", "| Sunday |", "| Sunday noon |"],
    [10, "td >> nth=1", ", left", "In the yard</td>", "In the yard, left</td>"],
    [5, "p", " too", "**free on Sundays**", "**free on Sundays too**"],
  ];
  let want = await typeEdits(page, canvas, edits);
  // The start of the line after a <br>, before the link that begins it.
  const hours = canvas.locator(`${parkingId(11)} p`);
  const box = await hours.boundingBox();
  await hours.dblclick({ position: { x: box.width / 4, y: 8 } });
  await page.keyboard.press("Control+Home");
  await page.keyboard.press("End");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.type("See ");
  await canvas.locator(`${parkingId(0)} h1`).click();
  want = want.replace("<br>\n<a", "<br>\nSee <a");
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
  assert.equal(await page.getByRole("alert").count(), 0, "no edit was refused");
  await savedAs(page, want, errors);
});

test("a refused edit in one list item puts back that item only, not what was typed in the next one", async () => {
  const { page, errors, canvas } = await openEditor();
  await chooseFolder(page, canvas, "parking", "Parking");
  const items = canvas.locator(`${parkingId(8)} li`);
  // A line break typed in the first item cannot stay an item of its own in the file.
  const first = items.nth(0);
  const box = await first.boundingBox();
  await first.dblclick({ position: { x: box.width / 4, y: box.height - 8 } });
  await page.keyboard.press("Control+End");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("er");
  // At once the third.
  await typeAtEnd(page, items.nth(2), " and quick", canvas.locator(`${parkingId(0)} h1`));
  const want = PARKING.replace("- Small\n", "- Small and quick\n");
  await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
  const alert = page.getByRole("alert");
  await alert.waitFor();
  assert.equal(await alert.locator(".select-all").textContent(), "er");
  await page.waitForFunction((id) =>
    document.querySelector(".gjs-frame").contentDocument.querySelector(`${id} li`)?.innerHTML === "Fast", parkingId(8));
  assert.deepEqual(await items.allTextContents(), ["Fast", "Docs", "Small and quick"]);
  await savedAs(page, want, errors);
});

// An element's content without the editor's attributes, as the page shows it.
const plainHtml = (element) =>
  element.evaluate((e) => {
    const copy = e.cloneNode(true);
    for (const el of copy.querySelectorAll("*")) for (const a of [...el.attributes]) el.removeAttribute(a.name);
    return copy.innerHTML;
  });

// Double-clicks the first line of a list item and types there, then at the very end of the
// item (inside the list nested in it); "\n" is a line break.
async function typeInItemAndNested(page, item, inItem, atEnd) {
  const typeLines = async (text) => {
    for (const [i, line] of text.split("\n").entries()) {
      if (i > 0) await page.keyboard.press("Shift+Enter");
      await page.keyboard.type(line);
    }
  };
  for (let tries = 1; ; tries++) {
    const box = await item.boundingBox();
    await item.dblclick({ position: { x: box.width / 4, y: 8 } });
    if (await waitCaret(item, false)) break;
    if (tries === 3) throw new Error("the caret did not reach the item");
  }
  await page.keyboard.press("End");
  await typeLines(inItem);
  await page.keyboard.press("Control+End");
  await typeLines(atEnd);
}

for (const [name, inItem, inNested, notice, itemOwn, nestedOwn, from, to] of [
  // [case, typed in the item, typed in its nested item, the notice's typed text, the item's own
  //  text and the nested item's after the refusal, the source's text before and after]
  ["the item and its nested item", "\nby the gate", "\nnow", "by the gate now", "Bikes go in the yard\n", "Locks are free", "", ""],
  ["the nested item alone", "", "\nnow", "now", "Bikes go in the yard\n", "Locks are free", "", ""],
  ["the item alone, the nested item's typing placed", "\nby the gate", " always", "by the gate", "Bikes go in the yard\n",
    "Locks are free always", "Locks are free\n", "Locks are free always\n"],
]) {
  test(`a line break refused in ${name} puts back every refused item whole, and the saved page shows the source`, async () => {
    const { page, errors, canvas } = await openEditor();
    await chooseFolder(page, canvas, "parking", "Parking");
    const list = canvas.locator(`${parkingId(3)} ul`).first();
    const item = list.locator("li").nth(1);
    const fetched = await plainHtml(list);
    assert.equal(await plainHtml(item), "Bikes go in the yard\n<ul><li>Locks are free</li></ul>");
    await typeInItemAndNested(page, item, inItem, inNested);
    await canvas.locator(`${parkingId(0)} h1`).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.locator(".select-all").textContent(), notice);
    let want = PARKING.replace(from, to);
    await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
    await settled(page);
    const nestedHtml = `<ul><li>${nestedOwn}</li></ul>`;
    assert.equal(await plainHtml(item), `${itemOwn}${nestedHtml}`);
    assert.equal(await plainHtml(item.locator("li")), nestedOwn);
    assert.equal(await plainHtml(list), fetched.replace("Locks are free", nestedOwn));
    // Nothing placed, nothing to save: the canvas shows the page as fetched.
    assert.equal(await page.getByRole("button", { name: "Save Changes" }).count(), from === "" ? 0 : 1);

    // An edit in the next block is placed; the save then caches the list as the source gives it.
    await typeAtEnd(page, canvas.locator(`${parkingId(4)} p`), " today", canvas.locator(`${parkingId(0)} h1`));
    want = want.replace("(https://example.org/map)\n", "(https://example.org/map) today\n");
    await page.waitForFunction((t) => document.querySelector("[aria-label='Markdown source']")?.value === t, want);
    await save(page);
    const state = await stored(page);
    assert.equal(state.sources["parking/index.md"], want);
    const saved = state.pages["parking/index.html"];
    const rendered = pages({ ...SOURCES, "parking/index.md": want })["parking/index.html"];
    const tight = (html) => html.replace(/>\s+</g, "><");
    const id = chunkId("parking/index.md", 3);
    assert.equal(tight(block(saved, id)), tight(block(rendered, id)));
    assertRanges(saved, "parking/index.md", want);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
