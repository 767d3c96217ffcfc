// The element toolbar and the overlays on a fixture page with a canvas frame, built here with
// the interface's own build settings; every request outside the page is blocked.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { ORIGIN, artifactsDir, useBrowser } from "./harness.mjs";

const uiDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const FIXTURE = "tests/browser/fixtures/toolbar/index.html";

let fixtureDir = null;
after(() => fixtureDir && fs.rmSync(fixtureDir, { recursive: true, force: true }));

const browser = useBrowser({
  prepare: async () => {
    const out = (fixtureDir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvo-toolbar-fixture-")));
    await build({
      root: uiDir,
      configFile: false,
      logLevel: "error",
      plugins: [react(), tailwindcss()],
      build: { outDir: out, emptyOutDir: true, rollupOptions: { input: path.join(uiDir, FIXTURE) } },
    });
    return out;
  },
});

async function open() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const fetched = [];
  page.on("requestfinished", (r) => fetched.push(r.url()));
  await page.goto(`${ORIGIN}/${FIXTURE}`);
  await page.waitForFunction(() => typeof window.__select === "function");
  const canvas = page.frameLocator("#canvas");
  const select = async (selector) => {
    await page.evaluate((s) => window.__select(s), selector);
    await page.getByRole("toolbar", { name: "Element toolbar" }).waitFor();
  };
  const serialised = () => page.evaluate(() => window.__serialise());
  const style = (selector) => canvas.locator(selector).getAttribute("style");
  return { page, errors, fetched, canvas, select, serialised, style };
}

test("picking a typeface applies it and loads the bundled font", async () => {
  const { page, errors, fetched, canvas, select, style } = await open();
  await select("#title");
  await page.getByTitle("Font").click();
  await page.getByRole("option", { name: "Playfair Display" }).click();
  assert.equal(await style("#title"), `font-family: "Playfair Display", sans-serif;`);
  assert.equal(await page.getByTitle("Font").textContent(), "Playfair D…");
  const loaded = await canvas.locator("body").evaluate(async (b) => {
    await b.ownerDocument.fonts.load("16px 'Playfair Display'");
    return b.ownerDocument.fonts.check("16px 'Playfair Display'");
  });
  assert.equal(loaded, true);
  assert.ok(fetched.some((u) => u.startsWith(ORIGIN) && u.endsWith(".woff2")), fetched.join("\n"));
  await page.screenshot({ path: path.join(artifactsDir, "toolbar-font.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the hex field applies #ABCDEF as #abcdef", async () => {
  const { page, errors, select, style } = await open();
  await select("#one");
  await page.getByRole("button", { name: "Colour" }).click();
  await page.getByRole("textbox", { name: "Hex" }).fill("#ABCDEF");
  assert.equal(await style("#one"), "color: rgb(171, 205, 239);");
  // The element's colour comes back as the field's text.
  assert.equal(await page.getByRole("textbox", { name: "Hex" }).inputValue(), "#abcdef");
  assert.equal(await page.getByRole("button", { name: "Colour" }).textContent(), "#ABCDEF");
  await page.screenshot({ path: path.join(artifactsDir, "toolbar-colour.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the image zoom slider at 150 writes --img-zoom: 1.50, and panning moves the image", async () => {
  const { page, errors, canvas, select, style } = await open();
  // While the image is not selected, a press on it is the editor's: no panning.
  await select("#one");
  const frameBox = await canvas.locator("#frame").boundingBox();
  await page.mouse.move(frameBox.x + 20, frameBox.y + 20);
  await page.mouse.down();
  await page.mouse.move(frameBox.x + 120, frameBox.y + 20, { steps: 3 });
  await page.mouse.up();
  assert.doesNotMatch(await style("#frame"), /--img-x/);
  await select("#photo");
  await page.getByRole("button", { name: "Image" }).click();
  await page.getByRole("slider", { name: "Zoom" }).fill("150");
  assert.match(await style("#frame"), /--img-zoom: 1\.50;/);
  await page.getByText("150%").waitFor();
  // Panning by the frame's full width and beyond stops at 100%.
  const box = await canvas.locator("#frame").boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 20 + box.width * 2, box.y + 20, { steps: 4 });
  await page.mouse.up();
  assert.match(await style("#frame"), /--img-x: 100%; --img-y: 0%;/);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a drag-move reorders the element", async () => {
  const { page, errors, canvas, select, serialised } = await open();
  await select("#three");
  const move = canvas.getByRole("button", { name: "Move" });
  await move.waitFor();
  await page.screenshot({ path: path.join(artifactsDir, "toolbar-selection.png") });
  // Hover boxes: none over the selection or its label bar, one over another element.
  await move.hover();
  assert.equal(await canvas.locator(".custom-hover-box").count(), 0);
  await canvas.locator("#three").hover();
  assert.equal(await canvas.locator(".custom-hover-box").count(), 0);
  await canvas.locator("#two").hover();
  await canvas.locator(".custom-hover-box").waitFor();
  const from = await move.boundingBox();
  const target = await canvas.locator("#one").boundingBox();
  await page.mouse.move(from.x + 10, from.y + 10);
  await page.mouse.down();
  await page.mouse.move(target.x + 30, target.y + 4, { steps: 5 });
  await canvas.locator(".custom-drop-indicator").waitFor();
  await page.mouse.up();
  const order = (await serialised()).match(/id="(one|two|three)"/g);
  assert.deepEqual(order, ['id="three"', 'id="one"', 'id="two"']);
  assert.equal(await canvas.locator(".custom-drop-indicator").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a padding handle drag changes the padding", async () => {
  const { page, errors, canvas, select, style } = await open();
  await select("#two");
  const handle = canvas.locator('[title="Padding left"]');
  await handle.waitFor();
  const h = await handle.boundingBox();
  await page.mouse.move(h.x + 2, h.y + 7);
  await page.mouse.down();
  await page.mouse.move(h.x + 2 + 12, h.y + 7, { steps: 3 });
  await page.mouse.up();
  assert.equal(await style("#two"), "padding-left: 20px;");
  await page.screenshot({ path: path.join(artifactsDir, "toolbar-spacing.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("duplicate and delete change the serialised page", async () => {
  const { page, errors, canvas, select, serialised } = await open();
  await select("#one");
  await canvas.getByRole("button", { name: "Duplicate" }).click();
  assert.match(await serialised(), /<p id="one">One<\/p><p>One<\/p><p id="two">Two<\/p>/);
  await select("#two");
  await canvas.getByRole("button", { name: "Delete" }).click();
  assert.match(await serialised(), /<p>One<\/p><p id="three">Three<\/p>/);
  await select("#three");
  await page.getByRole("toolbar").getByRole("button", { name: "Delete" }).click();
  assert.doesNotMatch(await serialised(), /three/);
  assert.equal(await page.getByRole("toolbar").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
