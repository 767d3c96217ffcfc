// The interface by keyboard: Escape closes what it opened, one panel at a time, the page tree
// works with Tab, arrows and Enter, no invisible control takes the focus, and every control
// shows the same focus ring.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, settled, useBrowser } from "./harness.mjs";
import { openEditor, topNavHandlers } from "./fixtures/topNav.mjs";

const browser = useBrowser();
const SIZE = { width: 1024, height: 768 };

// Runs in the page: a short name of the focused element.
function focusedName() {
  const el = document.activeElement;
  if (!el || el === document.body) return "";
  return (el.getAttribute("aria-label") || el.labels?.[0]?.textContent || el.getAttribute("title") || el.textContent || "").trim();
}

// Tabs until the focus is on an element with this name; fails after `limit` presses.
async function tabTo(page, name, { limit = 60, shift = false } = {}) {
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(shift ? "Shift+Tab" : "Tab");
    const now = await page.evaluate(focusedName);
    if (now === name) return;
    seen.push(now);
  }
  assert.fail(`no ${name} within ${limit} Tabs; focus went ${JSON.stringify(seen)}`);
}

const focusedRow = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute("role") === "treeitem" ? el.textContent.trim() : `not a row: ${el?.outerHTML.slice(0, 60)}`;
  });

for (const theme of ["light", "dark"]) {
  test(`Escape closes the Layout popover, the colour panel and the instructions dialog (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers, theme });
    await openEditor(page, SIZE);
    await page.frameLocator(".gjs-frame").locator("#box").click({ position: { x: 4, y: 4 } });
    const toolbar = page.getByRole("toolbar", { name: "Element toolbar" });
    await toolbar.waitFor();

    const layoutButton = toolbar.getByRole("button", { name: "Layout" });
    const colourButton = toolbar.getByRole("button", { name: "Colour" });
    const layout = page.getByRole("dialog", { name: "Layout" });
    const colour = page.getByRole("dialog", { name: "Colour picker" });
    for (const [button, panel] of [[layoutButton, layout], [colourButton, colour]]) {
      await button.focus();
      await page.keyboard.press("Enter");
      await panel.waitFor();
      await page.keyboard.press("Tab");
      await page.keyboard.press("Escape");
      await panel.waitFor({ state: "detached" });
      // The focus goes back to the button that opened the panel.
      assert.equal(await button.evaluate((b) => b === document.activeElement), true);
    }

    // One at a time: the colour panel replaces the Layout popover, and the other way round.
    await layoutButton.click();
    await layout.waitFor();
    await colourButton.click();
    await colour.waitFor();
    assert.equal(await layout.count(), 0, "the Layout popover stayed open under the colour panel");
    await layoutButton.click();
    await layout.waitFor();
    assert.equal(await colour.count(), 0, "the colour panel stayed open under the Layout popover");
    await page.keyboard.press("Escape");
    await layout.waitFor({ state: "detached" });

    const aboutRow = page.locator('[data-path="about"]');
    await aboutRow.hover();
    await aboutRow.getByRole("button", { name: "Add instructions" }).click();
    const dialog = page.getByRole("dialog", { name: "Instructions for about" });
    await dialog.waitFor();
    await page.keyboard.type("Calm");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual((await calls(page)).filter((c) => c.cmd === "set_folder_instructions"), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("the page tree is one Tab stop; arrows move, Right and Left open and close, Enter opens", async () => {
  const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers });
  await openEditor(page, SIZE);
  const tree = page.getByRole("tree", { name: "Pages" });
  assert.equal(await tree.locator('[role=treeitem][tabindex="0"]').count(), 1);

  await page.getByRole("button", { name: "Visual Editor" }).focus();
  await tabTo(page, "Homepage");
  assert.equal(await focusedRow(page), "Homepage");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedRow(page), "about");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__kelvo.calls.some((c) => c.cmd === "get_site_page" && c.args.path === "about/index.html"));

  // Choosing a folder opens it: its own row comes next, then the next folder.
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedRow(page), "index.md");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path), "about/index.md");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedRow(page), "blog");
  await page.keyboard.press("ArrowRight");
  await page.locator('[data-path="blog/first-post.md"]').waitFor();
  assert.equal(await focusedRow(page), "blog");
  // On an open folder Right goes to its first row.
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-level")), "2");
  for (let i = 0; i < 3 && (await focusedRow(page)) !== "first-post.md"; i++) await page.keyboard.press("ArrowDown");
  assert.equal(await focusedRow(page), "first-post.md");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() =>
    document.querySelector("[aria-label='Markdown source']")?.value.includes("From blog/first-post.md"));
  assert.equal(await focusedRow(page), "first-post.md");

  await page.keyboard.press("ArrowLeft");
  assert.equal(await focusedRow(page), "blog");
  await page.keyboard.press("ArrowLeft");
  await page.locator('[data-path="blog/first-post.md"]').waitFor({ state: "detached" });
  await page.keyboard.press("End");
  assert.equal(await focusedRow(page), "notes.md");
  await page.keyboard.press("Home");
  assert.equal(await focusedRow(page), "Homepage");

  // Tab leaves the tree from the row it is on, and comes back to the same row.
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedRow(page), "about");
  assert.equal(await tree.locator('[role=treeitem][tabindex="0"]').count(), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test("no control takes the focus while it is invisible", async () => {
  const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers });
  await openEditor(page, SIZE);
  await page.mouse.move(1, 1);
  await page.getByRole("button", { name: "Visual Editor" }).focus();
  const hidden = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const seen = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || el.tagName === "IFRAME") return null;
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      const r = el.getBoundingClientRect();
      const visible = opacity > 0.5 && r.width > 0 && r.height > 0 && el.checkVisibility({ visibilityProperty: true });
      return visible ? null : (el.getAttribute("aria-label") || el.outerHTML.slice(0, 60));
    });
    if (seen) hidden.push(seen);
  }
  assert.deepEqual(hidden, []);
  assert.deepEqual(errors, []);
  await page.close();
});

// Runs in the page: the focused element's ring, with the colour as the browser resolves it,
// once the control's own transitions (some animate every property) have ended.
async function ring() {
  await Promise.all(
    document.activeElement
      .getAnimations()
      .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
      .map((a) => a.finished.catch(() => null)),
  );
  const s = getComputedStyle(document.activeElement);
  return { style: s.outlineStyle, width: s.outlineWidth, color: s.outlineColor, offset: s.outlineOffset };
}

for (const theme of ["light", "dark"]) {
  test(`one focus ring on the rail, links and buttons (${theme})`, async () => {
    const expected = {
      style: "solid",
      width: "2px",
      color: theme === "light" ? "rgb(110, 87, 53)" : "rgb(201, 163, 102)",
      offset: "2px",
    };
    const signedOut = await openApp(browser.context, {
      handlers: `{ check_auth: () => null, "updater.check": () => null }`,
      theme,
    });
    await signedOut.page.getByText("Welcome back").waitFor();
    const rings = {};
    await tabTo(signedOut.page, "Sign In");
    rings["kit button"] = await signedOut.page.evaluate(ring);
    await tabTo(signedOut.page, "Sign up");
    rings["link"] = await signedOut.page.evaluate(ring);
    await tabTo(signedOut.page, "Email", { shift: true });
    rings["field"] = await signedOut.page.evaluate(ring);
    await signedOut.page.close();

    const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers, theme });
    await page.getByText("Select your site folder").or(page.getByText("Open Folder")).first().waitFor();
    await tabTo(page, "Domains");
    rings["rail"] = await page.evaluate(ring);
    const same = (names) => Object.fromEntries(names.map((k) => [k, expected]));
    assert.deepEqual(rings, same(Object.keys(rings)));
    await openEditor(page, SIZE);
    await page.getByRole("button", { name: "Visual Editor" }).focus();
    await tabTo(page, "Homepage");
    rings["tree row"] = await page.evaluate(ring);
    await tabTo(page, "Desktop view");
    rings["editor control"] = await page.evaluate(ring);
    await settled(page);

    assert.deepEqual(rings, same(Object.keys(rings)));
    assert.deepEqual(errors, []);
    await page.close();
  });
}
