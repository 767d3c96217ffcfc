// The interface at the window sizes people use, 800x600 and the default 1024x768: the editor
// keeps a usable canvas with nothing over the page's first line and its toolbars inside the
// canvas, and the cards fit and stay still when a message or a theme line comes and goes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openApp, settled, shot, useBrowser } from "./harness.mjs";
import { openEditor, topNavHandlers } from "./fixtures/topNav.mjs";

const browser = useBrowser();

const SIZES = [
  { width: 800, height: 600 },
  { width: 1024, height: 768 },
];
const CANVAS_MIN = 480;

// Runs in the page. The box of an element of the canvas's page in the window's coordinates
// (the frame may be scaled), and what of the interface lies over its corners and middle.
function pageElementInWindow(selector) {
  const frame = document.querySelector(".gjs-frame");
  const outer = frame.getBoundingClientRect();
  const scale = outer.width / frame.offsetWidth;
  const r = frame.contentDocument.querySelector(selector).getBoundingClientRect();
  const box = {
    left: outer.left + r.left * scale,
    top: outer.top + r.top * scale,
    right: outer.left + r.right * scale,
    bottom: outer.top + r.bottom * scale,
  };
  // Points every 8 px along its top, middle and bottom lines.
  const covered = new Set();
  for (const y of [box.top + 2, (box.top + box.bottom) / 2, box.bottom - 2]) {
    for (let x = box.left + 2; x <= box.right - 2; x += 8) {
      const hit = document.elementFromPoint(x, y);
      if (hit !== frame) covered.add(hit?.outerHTML.slice(0, 80) ?? "outside the window");
    }
  }
  return { box, covered: [...covered] };
}

const rect = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const inside = (inner, outer) =>
  inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5 && inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5;
// The element toolbar's controls that have a line of the bar to themselves.
const aloneOnALine = (toolbar) =>
  toolbar.evaluate((bar) => {
    const lines = [];
    for (const control of bar.querySelectorAll("button")) {
      const r = control.getBoundingClientRect();
      const middle = (r.top + r.bottom) / 2;
      const line = lines.find((l) => Math.abs(l.middle - middle) < 8);
      const name = control.getAttribute("aria-label") ?? control.getAttribute("title") ?? control.textContent;
      if (line) line.controls.push(name);
      else lines.push({ middle, controls: [name] });
    }
    return lines.filter((l) => l.controls.length === 1).map((l) => l.controls[0]);
  });
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

for (const theme of ["light", "dark"]) {
  for (const size of SIZES) {
    const name = `${size.width}x${size.height} (${theme})`;

    test(`editor at ${name}: the canvas keeps ${CANVAS_MIN} px and nothing covers the page's first line`, async () => {
      const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers, theme });
      await openEditor(page, size);
      const canvas = await rect(page.getByTestId("page-preview"));
      assert.ok(canvas.width >= CANVAS_MIN, `canvas ${canvas.width} px wide`);
      assert.ok(canvas.right <= size.width && canvas.bottom <= size.height, `canvas ${JSON.stringify(canvas)} in the window`);
      const nav = await page.evaluate(pageElementInWindow, "#top-nav");
      assert.deepEqual(nav.covered, [], "the page's navigation bar is covered");

      // The control bar and the page tree, open beside or over the canvas, keep apart.
      const controls = await rect(page.getByRole("button", { name: "Desktop view" }).locator(".."));
      if ((await page.getByRole("tree", { name: "Pages" }).count()) === 0) {
        await page.getByRole("button", { name: "Show Homepage" }).click();
      }
      const heading = page.getByRole("heading", { name: "Pages" });
      assert.equal(await heading.evaluate((h) => {
        const r = h.getBoundingClientRect();
        return h.contains(document.elementFromPoint(r.left + 4, r.top + r.height / 2));
      }), true, "the tree's heading is covered");
      assert.equal(overlap(controls, await rect(page.getByRole("tree", { name: "Pages" }))), false);
      assert.ok((await rect(page.getByTestId("page-preview"))).width >= CANVAS_MIN);
      await shot(page, `layout-editor-${size.width}-tree-${theme}`, size);
      assert.deepEqual(errors, []);
      await page.close();
    });

    test(`editor at ${name}: Tablet fits the canvas's width`, async () => {
      const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers, theme });
      await openEditor(page, size);
      await page.getByRole("button", { name: "Tablet view" }).click();
      // The frame takes the device's width and then the scale that fits it.
      await page.waitForFunction(() => {
        const frame = document.querySelector(".gjs-frame");
        return frame.offsetWidth === 768 && Math.abs(frame.getBoundingClientRect().width - Math.min(768, frame.closest("[data-testid=page-preview]").clientWidth)) < 1;
      });
      const canvas = await rect(page.getByTestId("page-preview"));
      const end = await page.evaluate(pageElementInWindow, "#nav-end");
      assert.ok(inside(end.box, canvas), `the navigation's last words ${JSON.stringify(end.box)} inside the canvas ${JSON.stringify(canvas)}`);
      assert.deepEqual(end.covered, []);
      await shot(page, `layout-editor-${size.width}-tablet-${theme}`, size);
      assert.deepEqual(errors, []);
      await page.close();
    });

    test(`editor at ${name}: toolbars, popovers and the element bar stay inside the canvas`, async () => {
      const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers, theme });
      await openEditor(page, size);
      const canvas = await rect(page.getByTestId("page-preview"));
      const frame = page.frameLocator(".gjs-frame");

      // A container: the widest bar (layout, typeface, size, styles, colour, delete).
      await frame.locator("#box").click({ position: { x: 4, y: 4 } });
      const toolbar = page.getByRole("toolbar", { name: "Element toolbar" });
      await toolbar.waitFor();
      assert.ok(inside(await rect(toolbar), canvas), "the element toolbar lies outside the canvas");
      const font = toolbar.getByTitle("Font");
      const fontBox = await rect(font);
      assert.equal(fontBox.height, 28, "the typeface button's label wraps");
      assert.deepEqual(await aloneOnALine(toolbar), [], "a control alone on a line of the bar");
      for (const [opener, panel] of [
        [toolbar.getByRole("button", { name: "Layout" }), page.getByRole("dialog", { name: "Layout" })],
        [font, page.getByRole("dialog", { name: "Font" })],
        [toolbar.getByRole("button", { name: "Colour" }), page.getByRole("dialog", { name: "Colour picker" })],
      ]) {
        await opener.click();
        await panel.waitFor();
        assert.ok(inside(await rect(panel), canvas), `${await panel.getAttribute("aria-label")} lies outside the canvas`);
      }

      // A heading's bar too.
      await frame.locator("#title").click();
      await page.getByRole("button", { name: "Bold" }).waitFor();
      assert.deepEqual(await aloneOnALine(toolbar), [], "a control alone on a line of the heading's bar");

      // The Move/Duplicate/Delete bar of the element on the page's first line shows whole.
      await frame.locator("#top-nav").click({ position: { x: 2, y: 2 } });
      const bar = frame.locator("[data-overlay-ui]");
      await bar.waitFor();
      const shown = await bar.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: el.ownerDocument.defaultView.innerHeight };
      });
      assert.ok(shown.top >= 0 && shown.bottom <= shown.height && shown.left >= 0, `element bar ${JSON.stringify(shown)}`);
      await settled(page);
      await shot(page, `layout-editor-${size.width}-toolbar-${theme}`, size);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test(`sign-up with an error fits 800x600 and the card does not jump (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, {
      handlers: `{ check_auth: () => null, "updater.check": () => null }`,
      theme,
    });
    await page.setViewportSize({ width: 800, height: 600 });
    await page.getByRole("button", { name: "Sign up" }).click();
    const card = page.locator("form").locator("..");
    const before = await rect(card);
    await page.getByLabel("Email").fill("ada@site.example");
    await page.getByLabel("Password", { exact: true }).fill("correct horse");
    await page.getByLabel("Confirm Password").fill("battery staple");
    await page.getByRole("button", { name: "Create Account" }).click();
    await page.getByText("Passwords do not match").waitFor();
    await settled(page);
    const after = await rect(card);
    assert.deepEqual(after, before, "the card moved or changed its size when the error appeared");
    assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollHeight, innerHeight]), [600, 600]);
    assert.ok(after.top >= 0 && after.bottom <= 600, `card ${JSON.stringify(after)}`);
    await shot(page, `layout-signup-error-${theme}`, { height: 600 });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`the Appearance card keeps its height through Light, System and Dark (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, { handlers: topNavHandlers, theme });
    await page.getByRole("button", { name: "Settings" }).click();
    const card = page.getByRole("group", { name: "Theme" }).locator("xpath=../..");
    const heights = [];
    for (const choice of ["Light", "System", "Dark", "System"]) {
      await page.getByRole("button", { name: choice, exact: true }).click();
      await page.waitForFunction((c) => document.querySelector(`[aria-label=Theme] [aria-pressed=true]`)?.textContent === c, choice);
      await settled(page);
      heights.push([choice, (await rect(card)).height]);
    }
    assert.deepEqual(heights, heights.map(([c]) => [c, heights[0][1]]));
    assert.deepEqual(errors, []);
    await page.close();
  });
}
