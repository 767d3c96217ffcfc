// Every visible text of every view, in both themes, reads at WCAG AA: 4.5:1 for body text,
// 3:1 for large text. Colours are what the browser computed, composited over what lies below.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openApp, shot, useBrowser } from "./harness.mjs";
import { chunkId, pages, sources } from "./fixtures/site.mjs";

const browser = useBrowser();

const handlers = `{
  check_auth: (_a, s) => s.signedIn ? { email: "ada@site.example", user_id: "u1" } : null,
  signup: () => { throw "unused"; },
  "updater.check": () => null,
  "path.home_dir": () => "/home/ada",
  get_show_debug_logs: () => true,
  set_show_debug_logs: () => null,
  get_sync_status: (_a, s) => ({ is_syncing: false, is_watching: s.folder !== null, pending_files: 0, synced_files: 10,
                                 last_sync: Math.floor(Date.now() / 1000) - 300, folder_path: s.folder }),
  get_subdomain: (_a, s) => (s.folder ? "blog" : null),
  get_custom_domain: () => null,
  claim_custom_domain: () => { throw "That domain is already connected to another site"; },
  publish_site: () => ({ files_published: 10, files_deleted: 0 }),
  reveal_folder: () => { throw "No file manager"; },
  get_access_token: () => null,
  "app.version": () => "0.1.7",
  get_manifest: (_a, s) => Object.keys(s.sources).map((path) => ({ path, size: 10, hash: null, uploaded_at: null, status: "synced" })),
  sync_project_structure: () => ({ version: 1, globalInstructions: null, folders: {}, files: {}, ignorePatterns: [] }),
  read_local_source_file: (a, s) => s.sources[a.path],
  get_site_page: (a, s) => { if (!(a.path in s.pages)) throw "Page not found: " + a.path; return s.pages[a.path]; },
}`;

// Runs in the page. Answers [text, foreground, background, ratio, needed] for every text below
// AA. Text of disabled controls is left out (WCAG exempts inactive controls), as is the user's
// page inside the editor's canvas frame (it is not ours; the walk stays in the top document).
function lowContrast() {
  const ctx = Object.assign(document.createElement("canvas"), { width: 1, height: 1 }).getContext("2d", {
    willReadFrequently: true,
  });
  // Any CSS colour (hex, rgb, color-mix results, oklab) to straight RGBA through the canvas.
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = "#000";
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (x, y) => {
    const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (a + 0.05) / (b + 0.05);
  };
  const hex = (c) => "#" + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
  const WHITE = [255, 255, 255, 1];
  const BLACK = [0, 0, 0, 1];
  // Gradients count by their colour stops; url() images are the grain textures of 3 % or less.
  const stops = (image) =>
    image === "none" ? [] : [...image.matchAll(/(?:rgba?|color|oklab|oklch|lab|lch|hsla?)\([^()]*\)|transparent/g)].map((m) => rgba(m[0]));
  // What the page shows no colour of for sure: frames (the user's page), pictures, canvases.
  const media = [...document.querySelectorAll("iframe, img, video, canvas")].filter((m) => m.getBoundingClientRect().width > 0);
  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

  // The colours that may lie under `el`'s text, from the root up to it.
  const backgrounds = (el, box) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let under = [WHITE];
    for (const e of chain) {
      const s = getComputedStyle(e);
      if ((s.position === "absolute" || s.position === "fixed") &&
          media.some((m) => !e.contains(m) && !m.contains(e) && meets(m.getBoundingClientRect(), box))) {
        // Floating over a frame or a picture: anything from white to black may show through.
        under = [WHITE, BLACK];
      }
      let opacity = 1;
      for (let p = e; p; p = p.parentElement) opacity *= Number(getComputedStyle(p).opacity);
      const fill = rgba(s.backgroundColor);
      fill[3] *= opacity;
      under = under.map((u) => over(fill, u));
      const grad = stops(s.backgroundImage);
      if (grad.length > 0) under = under.flatMap((u) => grad.map((g) => over([...g.slice(0, 3), g[3] * opacity], u)));
    }
    return under;
  };

  const failures = [];
  const check = (el, text, color, box) => {
    const s = getComputedStyle(el);
    let opacity = 1;
    for (let p = el; p; p = p.parentElement) opacity *= Number(getComputedStyle(p).opacity);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
    const needed = large ? 3 : 4.5;
    const fg = rgba(color);
    fg[3] *= opacity;
    let worst = null;
    for (const bg of backgrounds(el, box)) {
      const seen = over(fg, bg);
      const r = ratio(seen, bg);
      if (!worst || r < worst.r) worst = { r, fg: seen, bg };
    }
    if (worst.r < needed) failures.push([text.trim().slice(0, 40), hex(worst.fg), hex(worst.bg), Math.round(worst.r * 100) / 100, needed]);
  };
  const shown = (el) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const inactive = (el) => el.closest(":disabled, [aria-disabled='true']") !== null;

  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.data.trim() || !el || ["SCRIPT", "STYLE", "NOSCRIPT"].includes(el.tagName)) continue;
    if (!shown(el) || inactive(el)) continue;
    // Text in a transparent colour is not drawn (a layout copy under a text area).
    if (rgba(getComputedStyle(el).color)[3] === 0) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const box = range.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    check(el, node.data, getComputedStyle(el).color, box);
  }
  // Typed values and placeholders are text too.
  for (const el of document.querySelectorAll("input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=color]), textarea")) {
    if (!shown(el) || inactive(el)) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0) continue;
    if (el.value) check(el, el.value, getComputedStyle(el).color, box);
    else if (el.placeholder) check(el, el.placeholder, getComputedStyle(el, "::placeholder").color, box);
  }
  return failures;
}

// Each view as a user reaches it with something to read in it: messages, errors, logs.
const views = {
  "sign in": async (theme) => {
    const { page, errors } = await openApp(browser.context, { handlers, theme, state: { signedIn: false } });
    await page.getByText("Welcome back").waitFor();
    return { page, errors };
  },
  "sign up with an error": async (theme) => {
    const { page, errors } = await openApp(browser.context, { handlers, theme, state: { signedIn: false } });
    await page.getByRole("button", { name: "Sign up" }).click();
    await page.getByLabel("Email").fill("ada@site.example");
    await page.getByLabel("Password", { exact: true }).fill("correct horse");
    await page.getByLabel("Confirm Password").fill("battery staple");
    await page.getByRole("button", { name: "Create Account" }).click();
    await page.getByText("Passwords do not match").waitFor();
    return { page, errors };
  },
  "dashboard without a folder or a site": async (theme) => {
    const { page, errors } = await openApp(browser.context, { handlers, theme, state: { signedIn: true, folder: null } });
    await page.getByText("Select your site folder").waitFor();
    await page.getByText("Claim your subdomain or connect a custom domain to publish your site").waitFor();
    await page.getByText("No logs yet...").waitFor();
    return { page, errors };
  },
  "dashboard with a folder and logs": async (theme) => {
    const { page, errors } = await openApp(browser.context, { handlers, theme, state: { signedIn: true, folder: "/home/ada/sites/blog" } });
    await page.getByText("5m ago").waitFor();
    await page.getByRole("button", { name: "Publish" }).click();
    await page.getByText("Publish completed: 10 files").first().waitFor();
    await page.getByRole("button", { name: "Open Folder" }).click();
    await page.getByText("Failed to reveal folder: No file manager").waitFor();
    return { page, errors };
  },
  "domains with a message": async (theme) => {
    const { page, errors } = await openApp(browser.context, { handlers, theme, state: { signedIn: true, folder: "/home/ada/sites/blog" } });
    await page.getByRole("button", { name: "Domains" }).click();
    await page.getByLabel("Custom domain").fill("www.ada.example");
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByText("That domain is already connected to another site").first().waitFor();
    return { page, errors };
  },
  "settings with an update message": async (theme) => {
    const { page, errors } = await openApp(browser.context, { handlers, theme, state: { signedIn: true, folder: "/home/ada/sites/blog" } });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Check for Updates" }).click();
    await page.getByText("You're already on the latest version!").first().waitFor();
    return { page, errors };
  },
  "editor with a page and the element toolbar": async (theme) => {
    const { page, errors } = await openApp(browser.context, {
      handlers,
      theme,
      state: { signedIn: true, folder: "/home/ada/site", sources: sources(), pages: pages() },
    });
    await page.getByRole("button", { name: "Visual Editor" }).click();
    const heading = page.frameLocator(".gjs-frame").locator(`#${chunkId("index.md", 0)} h1`);
    await heading.waitFor();
    await page.getByRole("status", { name: "Loading page" }).waitFor({ state: "detached" });
    await heading.click();
    await page.getByRole("toolbar", { name: "Element toolbar" }).waitFor();
    return { page, errors };
  },
};

for (const theme of ["light", "dark"]) {
  for (const [name, open] of Object.entries(views)) {
    test(`${name} (${theme}) reads at AA`, async () => {
      const { page, errors } = await open(theme);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      // The picture waits for the fonts and the theme's transitions.
      await shot(page, `contrast-${name.replaceAll(" ", "-")}-${theme}`);
      assert.deepEqual(await page.evaluate(lowContrast), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
}
