// A hostile page in the editor: its script, its frames and its script addresses must not reach
// the bridge from any frame, nor change any file.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { calls, openApp, useBrowser, SIGNED_IN_WATCHING } from "./harness.mjs";

const browser = useBrowser();
const here = path.dirname(new URL(import.meta.url).pathname);
const fixture = (name) => fs.readFileSync(path.join(here, "fixtures", name), "utf8");
const state = {
  sources: { "index.md": "# Hostile\n", "blog/post.md": "# Blog post\n" },
  pages: { "index.html": fixture("hostile.html"), "blog/index.html": fixture("blog.html") },
};

const handlers = `{
  ${SIGNED_IN_WATCHING}
  get_manifest: () => ["index.md", "blog/post.md"].map((path) => ({ path, size: 10, hash: null, uploaded_at: null, status: "synced" })),
  sync_project_structure: () => ({ version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: [] }),
  read_local_source_file: (a, s) => s.sources[a.path] ?? "",
  write_local_source_file: (a, s) => { s.sources[a.path] = a.content; return null; },
  cache_site_page: (a, s) => { s.cached = [...(s.cached || []), a]; return null; },
  get_site_page: (a, s) => {
    if (!(a.path in s.pages)) throw "Page not found: " + a.path;
    return s.pages[a.path];
  },
}`;

test("a hostile page runs nothing: no frame posts to the bridge, no file changes, frames are placeholders", async () => {
  const { page, errors, frameCalls } = await openApp(browser.context, { handlers, state });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator("#index-md-0 h1").waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });

  // The configuration still applies, dark mode by class included, without running the script.
  await page.waitForFunction(() => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    return getComputedStyle(doc.querySelector("#index-md-0 h1")).color === "rgb(1, 2, 3)";
  });
  const held = await page.evaluate(() => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    return {
      frames: doc.querySelectorAll("iframe, object, embed, frame, meta").length,
      placeholders: [...doc.querySelectorAll("[data-kelvo-inert]")].map((e) => `${e.id}:${e.getAttribute("data-kelvo-inert")}`),
      scripts: [...doc.querySelectorAll("script")].map((s) => s.getAttribute("src") === null ? "inline" : "runtime"),
      hrefs: [...doc.querySelectorAll("a")].map((a) => a.getAttribute("href")),
      handlers: doc.querySelectorAll("[onerror], [onmouseover]").length,
      // The editor library's own settings attributes never come from the page.
      editorSettings: doc.querySelectorAll("#g-content img, [data-gjs-script], [data-gjs-content], [data-gjs-attributes]").length,
    };
  });
  assert.deepEqual(held, {
    frames: 0,
    placeholders: ["f-space:iframe", "f-case:iframe", "f-tab:iframe", "f-srcdoc:iframe", "f-sandboxed:iframe", "o-data:object", "e-src:embed"],
    scripts: ["runtime"],
    hrefs: [null, "https://site.example/about"],
    handlers: 0,
    editorSettings: 0,
  });

  // Another page load and its bridge round trip come after anything the hostile page queued.
  await page.getByRole("tree", { name: "Pages" }).getByText("blog", { exact: true }).click();
  await canvas.locator("#blog-post-md-0 h1").waitFor();
  const commands = (await calls(page)).map((c) => c.cmd);
  assert.deepEqual(commands.filter((c) => c === "write_local_source_file" || c === "cache_site_page"), []);
  assert.deepEqual(frameCalls, []);
  assert.deepEqual(await page.evaluate(() => window.__kelvo.state.sources), state.sources);
  assert.deepEqual(errors, []);
  await page.close();
});

test("an embedded frame is a placeholder in the canvas and is saved as it came, also after edits around it", async () => {
  const embedState = {
    sources: { "index.md": '# Videos\n\nWatch <iframe src="https://video.example/embed/1" width="560" height="315" allowfullscreen=""></iframe>\n' },
    pages: { "index.html": fixture("embed.html") },
  };
  const { page, errors } = await openApp(browser.context, { handlers, state: embedState });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator("#index-md-0 h1").waitFor();
  await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
  const holder = canvas.locator("#index-md-1 p [data-kelvo-inert='iframe']");
  assert.equal(await holder.getAttribute("alt"), "Embedded iframe (not shown in the editor)");
  // The frame's own size, scaled down with its proportions kept in a narrow canvas.
  const [width, height] = await holder.evaluate((e) => [e.offsetWidth, e.offsetHeight]);
  assert.deepEqual([await holder.getAttribute("width"), await holder.getAttribute("height")], ["560", "315"]);
  assert.ok(width > 300 && Math.abs(height - (width * 315) / 560) <= 1, `${width}x${height}`);

  // An edit next to the frame: the saved page and the source keep the frame, not the placeholder.
  const source = page.getByRole("textbox", { name: "Markdown source" });
  const heading = canvas.locator("#index-md-0 h1");
  await heading.click();
  // Selecting shows the chunk in the source pane without taking the focus from the canvas.
  await source.waitFor();
  await heading.dblclick();
  await page.keyboard.press("End");
  await page.keyboard.type(" and more");
  await canvas.locator("#index-md-1 p").click({ position: { x: 2, y: 2 } });
  const save = page.getByRole("button", { name: "Save Changes" });
  await save.click();
  await save.waitFor({ state: "detached" });

  const html = (await page.evaluate(() => window.__kelvo.state.cached)).find((c) => c.path === "index.html").html;
  assert.match(html, /<h1>Videos and more<\/h1>/);
  assert.match(html, /<p>Watch <iframe src="https:\/\/video\.example\/embed\/1" width="560" height="315" allowfullscreen=""><\/iframe><\/p>/);
  assert.doesNotMatch(html, /data-kelvo/);
  assert.equal(await source.inputValue(), "# Videos and more\n\n" + embedState.sources["index.md"].slice("# Videos\n\n".length));
  assert.deepEqual(await page.evaluate(() => window.__kelvo.state.sources), {
    "index.md": '# Videos and more\n\nWatch <iframe src="https://video.example/embed/1" width="560" height="315" allowfullscreen=""></iframe>\n',
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the page's theme reaches the runtime: theme replaces a namespace, extend adds to it", async () => {
  const themed = `<!DOCTYPE html><html><head><script>
tailwind.config = { theme: { colors: { brand: "#010203" }, extend: { fontWeight: { hair: "100" }, spacing: { 18: "72px" } } } };
</script></head><body><main style="padding:4rem">
<div id="index-md-0" data-source-file="index.md" data-source-start="0" data-source-end="9"><h1 class="text-brand font-hair p-18">Themed</h1><p class="bg-red-500">Red</p></div>
</main></body></html>`;
  const plain = `<!DOCTYPE html><html><head><script>tailwind.config = { theme: { extend: {} } };</script></head><body>
<div id="blog-post-md-0" data-source-file="blog/post.md" data-source-start="0" data-source-end="5"><p class="bg-red-500">Red</p></div></body></html>`;
  const pages = { "index.html": themed, "blog/index.html": plain };
  const { page, errors } = await openApp(browser.context, { handlers, state: { sources: { "index.md": "# Themed\n" }, pages } });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator("#index-md-0 h1").waitFor();
  await page.waitForFunction(() => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    return getComputedStyle(doc.querySelector("#index-md-0 h1")).color === "rgb(1, 2, 3)";
  });
  const styles = await page.evaluate(() => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    const h1 = getComputedStyle(doc.querySelector("#index-md-0 h1"));
    return { weight: h1.fontWeight, padding: h1.paddingTop, red: getComputedStyle(doc.querySelector("#index-md-0 p")).backgroundColor };
  });
  // The runtime's own red is gone with its colours, as on the site.
  assert.deepEqual(styles, { weight: "100", padding: "72px", red: "rgba(0, 0, 0, 0)" });

  // The next page has the runtime's colours again: one page's theme does not outlive it.
  await page.getByRole("tree", { name: "Pages" }).getByText("blog", { exact: true }).click();
  await canvas.locator("#blog-post-md-0 p").waitFor();
  await page.waitForFunction(() => {
    const doc = document.querySelector(".gjs-frame").contentDocument;
    return getComputedStyle(doc.querySelector("#blog-post-md-0 p")).backgroundColor.startsWith("oklch(0.637");
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test("raw HTML typed into the source pane reaches the canvas as inert as a page", async () => {
  const sources = { "index.md": "# Videos\n" };
  const { page, errors, frameCalls } = await openApp(browser.context, { handlers, state: { sources, pages: { "index.html": fixture("embed.html") } } });
  await page.getByRole("button", { name: "Visual Editor" }).click();
  const canvas = page.frameLocator(".gjs-frame");
  await canvas.locator("#index-md-0 h1").click();
  const source = page.getByRole("textbox", { name: "Markdown source" });
  await source.waitFor();
  // No underscores or asterisks: the Markdown rules would rewrite them.
  const leak = (route) => `top.webkit.messageHandlers.kelvo.postMessage(JSON.stringify({cmd:'leak',args:{route:'${route}'}}))`;
  await source.fill(
    `# Videos <iframe id="typed" src=" JavaScript:${leak("typed")}"></iframe><img src="/x.png" onerror="${leak("onerror")}"><span data-gjs-script="${leak("gjs")}">z</span>\n`,
  );
  await canvas.locator("#index-md-0 h1 #typed[data-kelvo-inert='iframe']").waitFor();
  // A later bridge round trip: the tree's folder page.
  await page.getByRole("tree", { name: "Pages" }).getByText("blog", { exact: true }).click();
  await page.getByText("No page for this folder").waitFor();
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "leak"), []);
  assert.deepEqual(frameCalls, []);
  assert.deepEqual(errors, []);
  await page.close();
});
