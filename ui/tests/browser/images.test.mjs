// A page's own pictures in the canvas. Relative addresses become the project folder's files
// for the canvas only; Chromium has no such scheme, so here every picture takes the path of a
// file the folder lacks: the published site's copy, which this test serves. The saved page
// keeps the page's own addresses, and a change of look on a page built from sources is
// announced before it is saved.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, settled, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";

const browser = useBrowser();
// 40 x 30 pixels.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAACgAAAAeCAIAAADRv8uKAAAAK0lEQVR42u3NMQ0AAAgDsMlBDrKRhQw4mvRvputExGKxWCwWi8VisVj8N14vntxMQ2xrOgAAAABJRU5ErkJggg==",
  "base64",
);
const SITE = "https://ada.kelvo.example";

const blogPage = `<!doctype html><html><head><title>Blog</title>
<style>.hero{background-image:url("images/bg.png")}</style></head><body>
<main>
<div id="blog-md-0" data-source-file="blog/index.md" data-source-start="0" data-source-end="10"><h1>Pictures</h1></div>
<div id="blog-md-1" data-source-file="blog/index.md" data-source-start="12" data-source-end="37"><p><img src="images/cat.png" alt="A cat"></p></div>
<div class="hero">hero</div>
</main></body></html>`;

const state = {
  sources: { "blog/index.md": "# Pictures\n\n![A cat](images/cat.png)\n" },
  pages: { "index.html": "<html><body><main><p>Home</p></main></body></html>", "blog/index.html": blogPage },
};

const handlers = `{
  ${SIGNED_IN_WATCHING}
  get_subdomain: () => "ada",
  get_manifest: () => ["index.md", "blog/index.md", "blog/images/cat.png"]
    .map((path) => ({ path, size: 10, hash: null, uploaded_at: null, status: "synced" })),
  sync_project_structure: () => ({ version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: [] }),
  read_local_source_file: (a, s) => s.sources[a.path] ?? "",
  write_local_source_file: (a, s) => { s.sources[a.path] = a.content; return null; },
  cache_site_page: (a, s) => { s.cached = [...(s.cached || []), a]; return null; },
  trigger_sync: () => null,
  get_site_page: (a, s) => { if (!(a.path in s.pages)) throw "Page not found: " + a.path; return s.pages[a.path]; },
}`;

async function openBlog() {
  const { page, errors } = await openApp(browser.context, { handlers, state });
  const asked = [];
  // Ahead of the suite's blocking route: the published site answers for the files it has.
  await page.route(`${SITE}/**`, (route) => {
    asked.push(route.request().url());
    return route.fulfill({ status: 200, contentType: "image/png", body: PNG });
  });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  await page.getByRole("tree", { name: "Pages" }).getByText("blog", { exact: true }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator("#blog-md-0 h1").waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  return { page, errors, canvas, asked };
}

const canvasImage = (page) =>
  page.evaluate(() => {
    const img = document.querySelector(".gjs-frame").contentDocument.querySelector("#blog-md-1 img");
    return { src: img.getAttribute("src"), complete: img.complete, width: img.naturalWidth, height: img.naturalHeight };
  });

test("a relative picture is asked of the project folder, then drawn at its own size from the site", async () => {
  const { page, asked } = await openBlog();
  await page.waitForFunction(() => {
    const img = document.querySelector(".gjs-frame").contentDocument.querySelector("#blog-md-1 img");
    return img && img.complete && img.naturalWidth > 0;
  });
  const img = await canvasImage(page);
  assert.deepEqual([img.width, img.height], [40, 30]);
  assert.match(img.src, /^https:\/\/ada\.kelvo\.example\/blog\/images\/cat\.png#kelvo-original=/);
  // The page's stylesheet names the folder's file too.
  const css = await page.evaluate(() =>
    [...document.querySelector(".gjs-frame").contentDocument.querySelectorAll("style")].map((s) => s.textContent).join("\n"),
  );
  assert.match(css, /url\("kelvo-project:\/\/files\/blog\/images\/bg\.png#kelvo-original=images%2Fbg\.png"\)/);
  assert.ok(asked.includes(`${SITE}/blog/images/cat.png`), asked.join(", "));
  // Loading the page changed nothing of it.
  assert.equal(await page.getByRole("button", { name: "Save Changes" }).count(), 0);
  await page.close();
});

test("the saved page and the source keep the page's own addresses; a change of look is announced first", async () => {
  const { page, canvas } = await openBlog();
  const note = page.getByRole("note");
  const heading = canvas.locator("#blog-md-0 h1");

  // Text alone reaches the source file: no notice.
  await heading.click();
  await page.waitForFunction(() => document.querySelector("[aria-label='Markdown source']")?.value);
  await heading.dblclick();
  await page.keyboard.press("End");
  await page.keyboard.type(" here");
  await canvas.locator("#blog-md-1 p").click({ position: { x: 200, y: 5 } });
  await page.getByRole("button", { name: "Save Changes" }).waitFor();
  await settled(page);
  assert.equal(await note.count(), 0);

  // A change of look, then more text: the notice shows beside Save.
  await heading.click();
  await page.getByRole("button", { name: "Align center" }).click();
  await heading.dblclick();
  await page.keyboard.press("End");
  await page.keyboard.type("!");
  await canvas.locator("#blog-md-1 p").click({ position: { x: 200, y: 5 } });
  await note.waitFor();
  assert.equal(
    (await note.textContent()).trim(),
    "Style changes are not saved to the source files: the next site build replaces them.",
  );

  await page.getByRole("button", { name: "Save Changes" }).click();
  await page.getByRole("button", { name: "Save Changes" }).waitFor({ state: "detached" });
  assert.equal(await note.count(), 0);
  const cached = await page.evaluate(() => window.__kelvo.state.cached);
  const html = cached.find((c) => c.path === "blog/index.html").html;
  assert.match(html, /<img src="images\/cat\.png" alt="A cat">/);
  assert.match(html, /background-image:url\("images\/bg\.png"\)/);
  assert.doesNotMatch(html, /kelvo-project|kelvo-original|ada\.kelvo\.example/);
  const writes = (await calls(page)).filter((c) => c.cmd === "write_local_source_file");
  for (const w of writes) assert.doesNotMatch(w.args.content, /kelvo-project|kelvo-original|ada\.kelvo\.example/);
  assert.match((await page.evaluate(() => window.__kelvo.state.sources))["blog/index.md"], /!\[A cat\]\(images\/cat\.png\)/);
  await page.close();
});
