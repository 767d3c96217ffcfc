import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, shot, useBrowser } from "./harness.mjs";

const browser = useBrowser();

const signedIn = `{
  check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
  "updater.check": () => null,
  "path.home_dir": () => "/home/ada",
  get_show_debug_logs: (_a, s) => s.debug,
  set_show_debug_logs: (a, s) => { s.debug = a.show; return null; },
  get_sync_status: () => ({ is_syncing: false, is_watching: true, pending_files: 0, synced_files: 12,
                            last_sync: Math.floor(Date.now() / 1000) - 300, folder_path: "/home/ada/sites/blog" }),
  get_subdomain: (_a, s) => s.subdomain,
  get_custom_domain: (_a, s) => s.domain,
  publish_site: () => ({ files_published: 12, files_deleted: 1 }),
  claim_subdomain: (a, s) => { s.subdomain = a.subdomain; return { subdomain: a.subdomain }; },
  claim_custom_domain: (a, s) => { s.domain = { domain: a.domain, status: "pending", url: null, cname_target: "sites.kelvo.example" }; return s.domain; },
  get_access_token: () => null,
  "app.version": () => "0.1.7",
  logout: () => null,
  "opener.open_url": () => null,
}`;
const state = { debug: true, subdomain: "blog", domain: null };

for (const theme of ["light", "dark"]) {
  test(`dashboard (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, { handlers: signedIn, theme, state });
    await page.getByText("~/sites/blog").waitFor();
    await page.getByText("Watching for changes").waitFor();
    await page.getByText("5m ago").waitFor();
    assert.equal(await page.getByRole("link", { name: "https://blog.kelvo.example" }).count(), 1);
    await page.getByRole("button", { name: "Publish" }).click();
    await page.getByText("Publish completed: 12 files (deleted 1)").waitFor();
    await shot(page, `dashboard-${theme}`);
    // The site link goes to the default browser, not to a window of its own.
    const pages = browser.context.pages().length;
    await page.getByRole("link", { name: "https://blog.kelvo.example" }).click();
    await page.waitForFunction(() => window.__kelvo.calls.some((c) => c.cmd === "opener.open_url"));
    const opened = (await calls(page)).filter((c) => c.cmd === "opener.open_url");
    assert.deepEqual(opened.map((c) => c.args), [{ url: "https://blog.kelvo.example/" }]);
    assert.equal(browser.context.pages().length, pages);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

for (const theme of ["light", "dark"]) {
  test(`domains (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, { handlers: signedIn, theme, state });
    await page.getByRole("button", { name: "Domains" }).click();
    const field = page.getByLabel("Subdomain");
    await field.waitFor();
    assert.equal(await field.inputValue(), "blog");
    await page.getByLabel("Custom domain").fill("https://WWW.Ada.Example/about");
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByText("Successfully connected www.ada.example").waitFor();
    const claim = (await calls(page)).find((c) => c.cmd === "claim_custom_domain");
    assert.deepEqual(claim.args, { domain: "www.ada.example" });
    await shot(page, `domains-${theme}`);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

for (const theme of ["light", "dark"]) {
  test(`settings (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, { handlers: signedIn, theme, state });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("Version 0.1.7").waitFor();
    const toggle = page.getByRole("switch", { name: "Show Debug Logs" });
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    await page.getByRole("button", { name: "Check for Updates" }).click();
    await page.getByText("You're already on the latest version!").waitFor();
    await shot(page, `settings-${theme}`, { height: 1220 });

    // The other theme from the view itself, written at once.
    const other = theme === "light" ? "Dark" : "Light";
    await page.getByRole("button", { name: other }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), other.toLowerCase());
    assert.equal(await page.evaluate(() => localStorage.getItem("kelvo-theme")), other.toLowerCase());

    await page.getByRole("button", { name: "Sign Out" }).click();
    await page.getByText("Welcome back").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
}

for (const theme of ["light", "dark"]) {
  test(`update banner (${theme})`, async () => {
    const handlers = signedIn.replace(
      `"updater.check": () => null,`,
      `"updater.check": () => ({ version: "0.1.8", notes: "Faster sync and a calmer tray", pub_date: null }),
       "updater.download_and_install": () => null,`,
    );
    const { page, errors } = await openApp(browser.context, { handlers, theme, state });
    await page.getByText("Update available — version 0.1.8").waitFor();
    await page.getByText("Faster sync and a calmer tray").waitFor();
    await shot(page, `update-banner-${theme}`);
    await page.getByRole("button", { name: "Update Now" }).click();
    await page.getByText("Update downloaded successfully").waitFor();
    const names = (await calls(page)).map((c) => c.cmd).filter((n) => n.startsWith("updater."));
    assert.deepEqual(names, ["updater.check", "updater.check", "updater.check", "updater.download_and_install"]);
    await page.getByRole("button", { name: "Dismiss" }).click();
    assert.equal(await page.getByText("Update downloaded successfully").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

for (const theme of ["light", "dark"]) {
  test(`update banner after a cancel that came too late (${theme})`, async () => {
    // The install is past the point where a cancel still keeps the old version: it succeeds.
    const handlers = signedIn.replace(
      `"updater.check": () => null,`,
      `"updater.check": () => ({ version: "0.1.8", notes: "Faster sync and a calmer tray", pub_date: null }),
       "updater.download_and_install": (_a, s) => new Promise((resolve) => { s.finish = resolve; }),
       "updater.cancel": (_a, s) => { s.finish(null); return null; },`,
    );
    const { page, errors } = await openApp(browser.context, { handlers, theme, state });
    await page.getByRole("button", { name: "Update Now" }).click();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByText("Update installed before it could be cancelled").waitFor();
    await page.getByText("The app will restart to complete the installation").waitFor();
    assert.equal(await page.getByText("Update downloaded successfully").count(), 0);
    await shot(page, `update-banner-cancelled-too-late-${theme}`);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
