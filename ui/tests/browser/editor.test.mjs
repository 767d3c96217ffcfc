import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { artifactsDir, calls, openApp, shot, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const here = path.dirname(new URL(import.meta.url).pathname);
const fixture = (name) => fs.readFileSync(path.join(here, "fixtures", name), "utf8");
const state = {
  pages: { "index.html": fixture("home.html"), "blog/index.html": fixture("blog.html"), "slow/index.html": fixture("blog.html").replace("Blog post", "Slow page") },
};

const handlers = `{
  check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
  "updater.check": () => null,
  "path.home_dir": () => "/home/ada",
  get_show_debug_logs: () => false,
  get_sync_status: () => ({ is_syncing: false, is_watching: true, pending_files: 0, synced_files: 1, last_sync: null, folder_path: "/home/ada/site" }),
  get_subdomain: () => null,
  get_custom_domain: () => null,
  get_access_token: () => null,
  "app.version": () => "0.1.7",
  cache_site_page: (a, s) => { s.cached = [...(s.cached || []), a]; return null; },
  trigger_sync: () => null,
  get_site_page: async (a, s) => {
    if (a.path === "slow/index.html") await new Promise((r) => setTimeout(r, 600));
    if (!(a.path in s.pages)) throw "Page not found: " + a.path;
    return s.pages[a.path];
  },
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

test("a stale load is dropped and a missing page shows the notice until another page loads", async () => {
  const { page, canvas } = await openEditor();
  const folder = page.getByLabel("Folder");
  await folder.fill("slow");
  await folder.fill("blog");
  await canvas.locator("#blog-post-md-0 h1").waitFor();
  await page.waitForTimeout(800);
  assert.equal(await canvas.locator("main h1").textContent(), "Blog post");
  const fetched = (await calls(page)).filter((c) => c.cmd === "get_site_page").map((c) => c.args.path);
  assert.deepEqual(fetched, ["index.html", "slow/index.html", "blog/index.html"]);

  await folder.fill("missing");
  await page.getByText("No page for this folder").waitFor();
  await folder.fill("");
  await canvas.locator("#index-md-0 h1").waitFor();
  await page.getByText("No page for this folder").waitFor({ state: "detached" });
  await page.close();
});

test("an edit marks the page unsaved; another origin's message changes nothing", async () => {
  const { page, canvas } = await openEditor();
  await page.getByText("Saved", { exact: true }).waitFor();
  await page.evaluate(() => {
    const other = document.createElement("iframe");
    other.srcdoc = "<script>parent.postMessage({ type: 'update-element', elementId: 'index-md-0', html: '<h1>Foreign</h1>' }, '*')</" + "script>";
    other.setAttribute("sandbox", "allow-scripts");
    document.body.appendChild(other);
  });
  await page.waitForTimeout(300);
  assert.equal(await canvas.locator("#index-md-0 h1").textContent(), "Café Kelvo");

  const heading = canvas.locator("#index-md-0 h1");
  await heading.dblclick();
  await page.keyboard.press("End");
  await page.keyboard.type(" Bar");
  await canvas.locator("#site-footer-text").click();
  await page.getByText("Unsaved changes").waitFor();
  assert.equal(await heading.textContent(), "Café Kelvo Bar");

  await page.getByRole("button", { name: "Save Changes" }).click();
  await page.getByText("Saved", { exact: true }).waitFor();
  const cached = await page.evaluate(() => window.__kelvo.state.cached);
  assert.equal(cached.length, 1);
  assert.equal(cached[0].path, "index.html");
  const html = cached[0].html;
  fs.writeFileSync(path.join(artifactsDir, "editor-saved.html"), html);
  assert.ok(html.startsWith("<!doctype html>\n<html lang=\"en\"><head>"), html.slice(0, 60));
  assert.match(html, /<h1 class="text-brand"[^>]*>Café Kelvo Bar<\/h1>/);
  assert.match(html, /<body class="bg-white font-sans text-slate-900 antialiased">/);
  // The page's configuration script and head stay; its two style elements become one.
  assert.match(html, /tailwind\.config = /);
  assert.equal(html.match(/<style>/g).length, 1);
  assert.match(html, /<style>main h1\{font-size:2rem;[^<]*main p\{[^<]*<\/style><\/head>/);
  // Neither the canvas's own stylesheet nor the page's body scripts and handlers are saved.
  assert.doesNotMatch(html, /box-sizing|onerror|<script>window\.parent/);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "trigger_sync").length, 1);
  await page.close();
});

test("a click selects the nearest mapped element, or the element itself outside them", async () => {
  const { page, canvas } = await openEditor();
  const selected = page.getByLabel("Selected element");
  await canvas.locator("#index-md-1 strong").click();
  await page.waitForFunction(() => document.querySelector("[aria-label='Selected element']").textContent !== "");
  assert.equal(await selected.textContent(), "index-md-1 (index.md)");
  await canvas.locator("#site-footer-text").click();
  await page.waitForFunction(() => document.querySelector("[aria-label='Selected element']").textContent === "site-footer-text");
  await page.close();
});

test("zoom stays within 25 and 200 percent; devices are 768 and 375 px wide", async () => {
  const { page } = await openEditor();
  for (let i = 0; i < 9; i++) await page.getByRole("button", { name: "Zoom out" }).click();
  assert.equal(await page.getByLabel("Zoom").textContent(), "25%");
  assert.equal(await frameStyle(page, "transform"), "matrix(0.25, 0, 0, 0.25, 0, 0)");
  assert.equal(await frameStyle(page, "transformOrigin"), "0px 0px");
  for (let i = 0; i < 18; i++) await page.getByRole("button", { name: "Zoom in" }).click();
  assert.equal(await page.getByLabel("Zoom").textContent(), "200%");
  for (let i = 0; i < 10; i++) await page.getByRole("button", { name: "Zoom out" }).click();
  assert.equal(await page.getByLabel("Zoom").textContent(), "100%");

  const width = () => page.evaluate(() => document.querySelector(".gjs-frame-wrapper").getBoundingClientRect().width);
  await page.getByRole("button", { name: "Tablet" }).click();
  await page.waitForFunction(() => document.querySelector(".gjs-frame-wrapper").getBoundingClientRect().width === 768);
  await shot(page, "editor-tablet");
  await page.getByRole("button", { name: "Mobile" }).click();
  await page.waitForFunction(() => document.querySelector(".gjs-frame-wrapper").getBoundingClientRect().width === 375);
  assert.equal(await width(), 375);
  await shot(page, "editor-mobile");
  await page.close();
});
