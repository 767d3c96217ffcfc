import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { artifactsDir, calls, openApp, settled, shot, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";
import { HELD_SLOW_PAGE } from "./fixtures/site.mjs";

const browser = useBrowser();
const here = path.dirname(new URL(import.meta.url).pathname);
const fixture = (name) => fs.readFileSync(path.join(here, "fixtures", name), "utf8");
const state = {
  sources: { "index.md": "# Café Kelvo\n\nWelcome 😀 to the **site**.\n", "blog/post.md": "# Blog post\n" },
  pages: { "index.html": fixture("home.html"), "blog/index.html": fixture("blog.html"), "slow/index.html": fixture("blog.html").replace("Blog post", "Slow page") },
};

const handlers = `{
  ${SIGNED_IN_WATCHING}
  get_manifest: () => ["index.md", "blog/post.md", "slow/index.md", "missing/index.md"]
    .map((path) => ({ path, size: 10, hash: null, uploaded_at: null, status: "synced" })),
  sync_project_structure: () => ({ version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: [] }),
  read_local_source_file: (a, s) => s.sources[a.path] ?? "",
  cache_site_page: (a, s) => { s.cached = [...(s.cached || []), a]; return null; },
  write_local_source_file: (a, s) => { s.sources[a.path] = a.content; return null; },
  trigger_sync: () => null,
  ${HELD_SLOW_PAGE}
}`;

async function openEditor() {
  const { page, errors } = await openApp(browser.context, { handlers, state });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator("#index-md-0 h1").waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  return { page, errors, canvas };
}

const frameStyle = (page, prop) =>
  page.evaluate((p) => getComputedStyle(document.querySelector(".gjs-frame"))[p], prop);

test("the homepage loads with its framework configuration, styles and bundled font, nothing reaches the bridge", async () => {
  const { page, errors, canvas } = await openEditor();
  assert.equal(await canvas.locator("#index-md-0 h1").textContent(), "Café Kelvo");
  // The configuration's colour, taken without running the page's script in the canvas.
  await page.waitForFunction(() => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    return getComputedStyle(doc.querySelector("#index-md-0 h1")).color === "rgb(47, 111, 235)";
  });
  const canvasState = await page.evaluate(async () => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    await doc.fonts.load("16px Inter");
    return {
      bodyClass: doc.body.className,
      scripts: [...doc.querySelectorAll("script")].map((s) => s.getAttribute("src") === null ? "inline" : "runtime"),
      interLoaded: doc.fonts.check("16px Inter"),
      onerror: doc.querySelector("#pic")?.getAttribute("onerror") ?? null,
      links: [...doc.querySelectorAll("link")].map((l) => l.href),
    };
  });
  assert.deepEqual(canvasState, {
    bodyClass: "bg-white font-sans text-slate-900 antialiased",
    scripts: ["runtime"],
    interLoaded: true,
    onerror: null,
    links: [],
  });
  assert.equal(await frameStyle(page, "transform"), "matrix(1, 0, 0, 1, 0, 0)");
  // The configuration script and the page's own scripts tried the bridge in every window.
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "leak"), []);
  assert.deepEqual(
    (await calls(page)).filter((c) => c.cmd === "get_site_page").map((c) => c.args),
    [{ path: "index.html" }],
  );
  await shot(page, "editor-home");
  assert.deepEqual(errors, []);
  await page.close();
});

// Selecting an element shows its source in the pane; typing in place stays in the canvas.
async function typeInCanvas(page, element, text) {
  await element.click();
  await page.waitForFunction(() => document.querySelector("[aria-label='Markdown source']")?.value);
  await element.dblclick();
  await page.keyboard.press("End");
  await page.keyboard.type(text);
}

const chooseFolder = (page, name) =>
  page.getByRole("tree", { name: "Pages" }).getByText(name, { exact: true }).click();

test("choosing a folder loads its page, a stale load is dropped and a missing page shows the notice", async () => {
  const { page, canvas } = await openEditor();
  await chooseFolder(page, "slow");
  await page.waitForFunction(() => typeof window.__kelvo.state.releaseSlow === "function");
  await chooseFolder(page, "blog");
  await canvas.locator("#blog-post-md-0 h1").waitFor();
  // The slow page answers only now, after the later choice has loaded: it must be dropped.
  await page.evaluate(() => window.__kelvo.state.releaseSlow());
  await page.waitForFunction(() => window.__kelvo.state.slowAnswered === true);
  await settled(page);
  assert.equal(await canvas.locator("main h1").textContent(), "Blog post");
  const fetched = (await calls(page)).filter((c) => c.cmd === "get_site_page").map((c) => c.args.path);
  assert.deepEqual(fetched, ["index.html", "slow/index.html", "blog/index.html"]);

  await chooseFolder(page, "missing");
  await page.getByText("No page for this folder").waitFor();
  await chooseFolder(page, "blog");
  await canvas.locator("#blog-post-md-0 h1").waitFor();
  await page.getByText("No page for this folder").waitFor({ state: "detached" });
  await page.close();
});

test("edits show Save Changes; saving caches each page, writes the sources, then syncs; another origin's message changes nothing", async () => {
  const { page, canvas } = await openEditor();
  const save = page.getByRole("button", { name: "Save Changes" });
  assert.equal(await save.count(), 0);
  // A message from another origin (the interface's policy lets no inline frame script post
  // one, so it is dispatched as the browser would deliver it); its handlers run at once.
  await page.evaluate(() => {
    const data = { type: "update-element", elementId: "index-md-0", html: "<h1>Foreign</h1>" };
    window.dispatchEvent(new MessageEvent("message", { data, origin: "null", source: null }));
  });
  await settled(page);
  assert.equal(await canvas.locator("#index-md-0 h1").textContent(), "Café Kelvo");

  const heading = canvas.locator("#index-md-0 h1");
  await typeInCanvas(page, heading, " Bar");
  await canvas.locator("#site-footer-text").click();
  await save.waitFor();
  assert.equal(await heading.textContent(), "Café Kelvo Bar");

  await chooseFolder(page, "blog");
  const blogHeading = canvas.locator("#blog-post-md-0 h1");
  await typeInCanvas(page, blogHeading, " Two");
  await canvas.locator("main").click({ position: { x: 2, y: 2 } });
  await page.waitForFunction(() => document.querySelector(".gjs-frame").contentDocument.querySelector("#blog-post-md-0 h1")?.textContent === "Blog post Two");

  await save.click();
  await save.waitFor({ state: "detached" });
  const cached = await page.evaluate(() => window.__kelvo.state.cached);
  assert.deepEqual(cached.map((c) => c.path).sort(), ["blog/index.html", "index.html"]);
  const order = (await calls(page)).map((c) => c.cmd)
    .filter((c) => c === "cache_site_page" || c === "write_local_source_file" || c === "trigger_sync");
  assert.deepEqual(order, ["cache_site_page", "cache_site_page", "write_local_source_file", "write_local_source_file", "trigger_sync"]);
  // The edits reach the Markdown sources too, and nothing else in them changes.
  assert.deepEqual(await page.evaluate(() => window.__kelvo.state.sources), {
    "index.md": "# Café Kelvo Bar\n\nWelcome 😀 to the **site**.\n",
    "blog/post.md": "# Blog post Two\n",
  });
  const html = cached.find((c) => c.path === "index.html").html;
  fs.writeFileSync(path.join(artifactsDir, "editor-saved.html"), html);
  assert.ok(html.startsWith("<!doctype html>\n<html lang=\"en\"><head>"), html.slice(0, 60));
  assert.match(html, /<h1 class="text-brand"[^>]*>Café Kelvo Bar<\/h1>/);
  assert.match(html, /<body class="bg-white font-sans text-slate-900 antialiased">/);
  // The page's configuration script and head stay; its two style elements become one.
  assert.match(html, /tailwind\.config = /);
  assert.equal(html.match(/<style>/g).length, 1);
  assert.match(html, /<style>main h1\{font-size:2rem;[^<]*main p\{[^<]*<\/style><\/head>/);
  // The canvas's own stylesheet is not saved; the page's body script and event attribute, inert
  // in the canvas, are saved as the page had them.
  assert.doesNotMatch(html, /box-sizing|data-kelvo/);
  const own = fixture("home.html").split("\n").filter((l) => /^<script>window\.parent|^<img id="pic"/.test(l));
  assert.equal(own.length, 2);
  for (const line of own) assert.ok(html.includes(line), line);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "leak"), []);
  assert.match(cached.find((c) => c.path === "blog/index.html").html, />Blog post Two<\/h1>/);
  await page.close();
});

test("a source-pane edit updates the element and a visual edit updates the source", async () => {
  const { page, canvas } = await openEditor();
  await canvas.locator("#index-md-1 strong").click();
  const source = page.getByRole("textbox", { name: "Markdown source" });
  await page.waitForFunction(() => document.querySelector("[aria-label='Markdown source']")?.value);
  assert.equal(await source.inputValue(), "# Café Kelvo\n\nWelcome 😀 to the **site**.\n");
  await source.fill("# Café Kelvo\n\nWelcome 😀 to the **new site**.\n");
  await page.waitForFunction(() =>
    document.querySelector(".gjs-frame").contentDocument.querySelector("#index-md-1 strong")?.textContent === "new site");

  await typeInCanvas(page, canvas.locator("#index-md-0 h1"), " Bar");
  await canvas.locator("#index-md-1 strong").click();
  await page.waitForFunction(() =>
    document.querySelector("[aria-label='Markdown source']").value.startsWith("# Café Kelvo Bar"));
  assert.equal(await source.inputValue(), "# Café Kelvo Bar\n\nWelcome 😀 to the **new site**.\n");
  await shot(page, "editor-source-pane");
  await page.close();
});

test("zoom stays within 25 and 200 percent; devices are 768 and 375 px wide", async () => {
  const { page } = await openEditor();
  const zoomOut = page.getByRole("button", { name: "Zoom out" });
  const zoomIn = page.getByRole("button", { name: "Zoom in" });
  while (await zoomOut.isEnabled()) await zoomOut.click();
  await page.getByText("25%", { exact: true }).waitFor();
  assert.equal(await frameStyle(page, "transform"), "matrix(0.25, 0, 0, 0.25, 0, 0)");
  assert.equal(await frameStyle(page, "transformOrigin"), "0px 0px");
  while (await zoomIn.isEnabled()) await zoomIn.click();
  await page.getByText("200%", { exact: true }).waitFor();
  for (let i = 0; i < 10; i++) await zoomOut.click();
  await page.getByText("100%", { exact: true }).waitFor();

  await page.getByRole("button", { name: "Tablet view" }).click();
  await page.waitForFunction(() => document.querySelector(".gjs-frame-wrapper").getBoundingClientRect().width === 768);
  await shot(page, "editor-tablet");
  await page.getByRole("button", { name: "Mobile view" }).click();
  await page.waitForFunction(() => document.querySelector(".gjs-frame-wrapper").getBoundingClientRect().width === 375);
  await shot(page, "editor-mobile");
  await page.close();
});
