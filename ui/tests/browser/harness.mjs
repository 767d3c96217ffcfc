// Drives the built interface in Debian's Chromium with a fake native bridge. Pages are served
// from the build folder under a made-up origin; every other request is blocked and recorded,
// so a test proves the interface needs nothing from the network.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(new URL(import.meta.url).pathname);
export const distDir = path.resolve(process.env.KELVO_UI_DIST || path.join(here, "../../dist"));
export const artifactsDir = path.resolve(process.env.KELVO_UI_ARTIFACTS || path.join(distDir, "../ui-screenshots"));
export const ORIGIN = "https://app.kelvo.test";

// The names the native side serves, generated from its tables by the build.
const NAMES = JSON.parse(fs.readFileSync(path.join(here, "../bridgeNames.json"), "utf8"));
export const SERVED = [...NAMES.commands, ...NAMES.operations];

// The start-up and dashboard commands of a signed-in user whose folder is being watched, as
// handler entries for openApp's handler text.
export const SIGNED_IN_WATCHING = `
  check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
  "updater.check": () => null,
  "path.home_dir": () => "/home/ada",
  get_show_debug_logs: () => false,
  get_sync_status: () => ({ is_syncing: false, is_watching: true, pending_files: 0, synced_files: 1, last_sync: null, folder_path: "/home/ada/site" }),
  get_subdomain: () => null,
  get_custom_domain: () => null,
  get_access_token: () => null,
  "app.version": () => "0.1.7",
`;

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

// `dir` serves another built folder (a fixture page) in place of the interface.
export async function launch({ dir = distDir } = {}) {
  if (dir === distDir && !fs.existsSync(path.join(distDir, "index.html"))) {
    throw new Error(`no built interface at ${distDir}; run npm run build first`);
  }
  fs.mkdirSync(artifactsDir, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kelvo-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1024, height: 768 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Sandboxed frames in the page's own process, so the fake bridge's init script is
      // surely there before their scripts run, as the desktop's handler would be.
      "--disable-features=IsolateSandboxedIframes",
    ],
  });
  // Actions and waits wait for what they mean; this only bounds them, generously for a
  // loaded two-core machine (the default 30 s is not).
  context.setDefaultTimeout(120_000);
  context.setDefaultNavigationTimeout(120_000);
  const blocked = [];
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      blocked.push(route.request().url());
      return route.abort("blockedbyclient");
    }
    // Like the desktop shell: a path that names no file gets the page shell.
    let file = path.join(dir, decodeURIComponent(url.pathname));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(dir, "index.html");
    }
    return route.fulfill({
      status: 200,
      contentType: TYPES[path.extname(file)] ?? "application/octet-stream",
      body: fs.readFileSync(file),
    });
  });
  return {
    context,
    blocked,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the interface with a fake bridge. `handlers` is the source text of an object literal
// whose functions take (args, state) and answer a value or throw a text; `state` is shared
// between calls and readable by the test as window.__kelvo. Like the desktop's message handler,
// the fake one is present in every frame; `frameCalls` lists what any frame but the top posted.
// A name the native side does not serve is refused with its texts; a handler for one fails here.
export async function openApp(context, { handlers, theme = null, colorScheme = "light", state = {} }) {
  const page = await context.newPage();
  const frameCalls = [];
  await page.exposeBinding("__kelvoFrameCall", ({ frame }, text) => {
    if (frame !== page.mainFrame()) frameCalls.push({ url: frame.url(), text });
  });
  await page.emulateMedia({ colorScheme });
  await page.addInitScript({
    content: `
      (() => {
        if (${JSON.stringify(theme)} !== null) localStorage.setItem("kelvo-theme", ${JSON.stringify(theme)});
        const handlers = ${handlers};
        const served = new Set(${JSON.stringify(SERVED)});
        const k = (window.__kelvo = { calls: [], state: ${JSON.stringify(state)} });
        k.unserved = Object.keys(handlers).filter((name) => !served.has(name));
        const post = async (text) => {
          try { window.__kelvoFrameCall(text); } catch (e) {}
          const { cmd, args } = JSON.parse(text);
          k.calls.push({ cmd, args });
          // As the native side: an operation it does not serve is refused by the permission
          // check, any other unknown name is not found, whatever handler the test gave.
          if (!served.has(cmd)) {
            const error = cmd.includes(".") ? "Command " + cmd + " not allowed by ACL" : "Command " + cmd + " not found";
            return JSON.stringify({ ok: false, error });
          }
          const h = handlers[cmd];
          if (!h) return JSON.stringify({ ok: false, error: "Command " + cmd + " not found" });
          try {
            const value = await h(args, k.state);
            return JSON.stringify({ ok: true, value: value === undefined ? null : value });
          } catch (e) {
            return JSON.stringify({ ok: false, error: String(e) });
          }
        };
        // Not the interface's way in (it has none in the real window): a trap that records a
        // call from any script of any frame that reaches for it.
        window.webkit = { messageHandlers: { kelvo: { postMessage: post } } };
        // The native side's relay, as in the real window: the top frame only.
        if (window.top !== window) return;
        window.addEventListener("kelvo-call", (e) => {
          const { id, message } = JSON.parse(e.detail);
          e.preventDefault();
          const answer = (body) =>
            window.dispatchEvent(new CustomEvent("kelvo-reply", { detail: JSON.stringify({ id, ...body }) }));
          post(message).then((reply) => answer({ reply }), (error) => answer({ error: String(error) }));
        });
      })();
    `,
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${ORIGIN}/index.html`);
  // A fake answering a name the native side does not serve would hide a call that fails there.
  const unserved = await page.evaluate(() => window.__kelvo.unserved);
  if (unserved.length > 0) throw new Error(`fake handlers for names the native side does not serve: ${unserved.join(", ")}`);
  return { page, errors, frameCalls };
}

export async function shot(page, name, { height = 768 } = {}) {
  await page.setViewportSize({ width: 1024, height });
  await page.evaluate(() => window.scrollTo(0, 0));
  // Fonts and the theme's transitions settle before the picture: wait for them, not a time.
  // Endless animations (a spinner) never finish and are left alone.
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => null)),
    ),
  );
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
}

export const calls = (page) => page.evaluate(() => window.__kelvo.calls);

// Two frames of the page: whatever a reply or message already delivered has been rendered.
export const settled = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// One browser for a test file; when the file ends, no request may have left the page.
export function useBrowser({ prepare } = {}) {
  const suite = { context: null, blocked: [] };
  let browser;
  before(async () => {
    browser = await launch(prepare ? { dir: await prepare() } : {});
    suite.context = browser.context;
    suite.blocked = browser.blocked;
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual(suite.blocked, [], "requests left the page");
  });
  return suite;
}
