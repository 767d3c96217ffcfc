// A page's own pictures in the canvas. Relative addresses become the project folder's files
// for the canvas only, served here as the desktop shell serves them (the folder's files, 404
// for the rest); a picture the folder lacks comes from the published site, also served here.
// The saved page keeps the page's own addresses, and a change of look on a page built from
// sources is announced before it is saved.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, settled, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";

const browser = useBrowser();
// 40 x 30 pixels, and 24 x 16.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAACgAAAAeCAIAAADRv8uKAAAAK0lEQVR42u3NMQ0AAAgDsMlBDrKRhQw4mvRvputExGKxWCwWi8VisVj8N14vntxMQ2xrOgAAAABJRU5ErkJggg==",
  "base64",
);
const SMALL_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAABgAAAAQCAIAAACDRijCAAAAGklEQVR42mPQCDhBFcQwatCoQaMGjRpEGQIAVKrgEAJ27TUAAAAASUVORK5CYII=",
  "base64",
);
// The folder's files as the shell's scheme answers them.
const FOLDER = { "/blog/images/cat.png": PNG, "/blog/images/bg.png": PNG };
const SITE = "https://ada.kelvo.example";

const blogPage = `<!doctype html><html><head><title>Blog</title>
<style>.hero{background-image:url("images/bg.png")}</style></head><body>
<main>
<div id="blog-md-0" data-source-file="blog/index.md" data-source-start="0" data-source-end="10"><h1>Pictures</h1></div>
<div id="blog-md-1" data-source-file="blog/index.md" data-source-start="12" data-source-end="37"><p><img src="images/cat.png" alt="A cat"></p></div>
<p><img id="dog" src="../dog.png?v=2" alt="A dog"></p>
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
  // Ahead of the suite's blocking route: the folder's scheme, and the published site.
  await page.route("kelvo-project://files/**", (route) => {
    const url = route.request().url();
    asked.push(url);
    const file = FOLDER[new URL(url).pathname];
    return file
      ? route.fulfill({ status: 200, contentType: "image/png", body: file })
      : route.fulfill({ status: 404, contentType: "text/plain", body: "" });
  });
  await page.route(`${SITE}/**`, (route) => {
    asked.push(route.request().url());
    return route.fulfill({ status: 200, contentType: "image/png", body: SMALL_PNG });
  });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  await page.getByRole("tree", { name: "Pages" }).getByText("blog", { exact: true }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator("#blog-md-0 h1").waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  return { page, errors, canvas, asked };
}

// A canvas picture once it has loaded: its own size and its address.
const drawn = async (page, selector) => {
  await page.waitForFunction((sel) => {
    const img = document.querySelector(".gjs-frame").contentDocument.querySelector(sel);
    return img && img.complete && img.naturalWidth > 0;
  }, selector);
  return page.evaluate((sel) => {
    const img = document.querySelector(".gjs-frame").contentDocument.querySelector(sel);
    return [img.naturalWidth, img.naturalHeight, img.getAttribute("src").split("#")[0]];
  }, selector);
};

test("a relative picture is drawn at its own size from the project folder, or from the site where the folder lacks it", async () => {
  const { page, asked } = await openBlog();
  assert.deepEqual(await drawn(page, "#blog-md-1 img"), [40, 30, "kelvo-project://files/blog/images/cat.png"]);
  // Not in the folder: the published site's copy, with the page's query.
  assert.deepEqual(await drawn(page, "#dog"), [24, 16, `${SITE}/dog.png?v=2`]);
  assert.ok(asked.some((u) => u.startsWith("kelvo-project://files/dog.png")), asked.join(", "));
  // The page's stylesheet names the folder's file too, and the background is drawn.
  const background = await page.evaluate(() =>
    getComputedStyle(document.querySelector(".gjs-frame").contentDocument.querySelector(".hero")).backgroundImage,
  );
  assert.match(background, /^url\("kelvo-project:\/\/files\/blog\/images\/bg\.png#kelvo-original-[0-9a-f]{8}=images%2Fbg\.png"\)$/);
  assert.ok(asked.some((u) => u.startsWith("kelvo-project://files/blog/images/bg.png")), asked.join(", "));
  // Loading the page changed nothing of it.
  assert.equal(await page.getByRole("button", { name: "Save Changes" }).count(), 0);
  await page.close();
});

test("the saved page and the source keep the page's own addresses; a change of look is announced first", async () => {
  const { page, canvas } = await openBlog();
  const note = page.getByRole("note");
  const heading = canvas.locator("#blog-md-0 h1");
  // Clear of the floating control bar over the canvas's top right.
  const atStart = { position: { x: 20, y: 10 } };
  const leave = () => canvas.locator(".hero").click({ position: { x: 5, y: 5 } });

  // Text alone reaches the source file: no notice.
  await heading.click(atStart);
  await page.waitForFunction(() => document.querySelector("[aria-label='Markdown source']")?.value);
  await heading.dblclick(atStart);
  await page.keyboard.press("End");
  await page.keyboard.type(" here");
  await leave();
  await page.getByRole("button", { name: "Save Changes" }).waitFor();
  await settled(page);
  assert.equal(await note.count(), 0);

  // A change of look, then more text: the notice shows beside Save.
  await heading.click(atStart);
  await page.getByRole("button", { name: "Align center" }).click();
  await heading.dblclick(atStart);
  await page.keyboard.press("End");
  await page.keyboard.type("!");
  await leave();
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
