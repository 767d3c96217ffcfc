import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, openApp, shot, useBrowser } from "./harness.mjs";

const browser = useBrowser();

const common = `
  "updater.check": () => null,
  login: (args) => ({ email: args.email, user_id: "u1" }),
  get_sync_status: () => ({ is_syncing: false, is_watching: false, pending_files: 0, synced_files: 0, last_sync: null, folder_path: null }),
  get_subdomain: () => null,
  get_custom_domain: () => null,
  get_show_debug_logs: () => false,
  get_access_token: () => null,
  trigger_sync: () => null,
  "app.version": () => "0.1.7",
  "path.home_dir": () => "/home/ada",`;
// Signed out until a sign-in succeeds, as the native side answers.
const signedOut = `{ ${common}
  check_auth: (_a, s) => (s.signedIn ? { email: "ada@site.example", user_id: "u1" } : null),
  login: (args, s) => { s.signedIn = true; return { email: args.email, user_id: "u1" }; } }`;
const signedIn = `{ check_auth: () => ({ email: "ada@site.example", user_id: "u1" }), ${common} }`;

for (const theme of ["light", "dark"]) {
  test(`sign-in leads to the rail (${theme})`, async () => {
    const { page, errors } = await openApp(browser.context, { handlers: signedOut, theme });
    await page.getByText("Welcome back").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    assert.ok(
      await page.evaluate(async () => {
        await document.fonts.ready;
        return document.fonts.check('16px "DM Sans Variable"') && [...document.fonts].some((f) => f.status === "loaded");
      }),
      "bundled fonts load",
    );
    await shot(page, `sign-in-${theme}`);

    await page.getByLabel("Email").fill("ada@site.example");
    await page.getByLabel("Password").fill("correct horse");
    await page.getByRole("button", { name: "Sign In" }).click();
    const rail = page.getByRole("navigation", { name: "Main" });
    await rail.waitFor();
    for (const title of ["Dashboard", "Domains", "Visual Editor", "Settings"]) {
      assert.equal(await rail.getByRole("button", { name: title }).count(), 1, title);
    }
    const login = (await calls(page)).find((c) => c.cmd === "login");
    assert.deepEqual(login.args, { email: "ada@site.example", password: "correct horse" });
    await shot(page, `rail-${theme}`);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("a stored theme that is no setting paints as it is, then follows the system", async () => {
  const { page } = await openApp(browser.context, { handlers: signedOut, theme: "sepia", colorScheme: "dark" });
  await page.getByText("Welcome back").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.close();
});

test("native events reach the page: the tray opens settings and syncs", async () => {
  const { page, errors } = await openApp(browser.context, { handlers: signedIn });
  const send = (event) =>
    page.evaluate((name) => window.dispatchEvent(new CustomEvent("kelvo-event", { detail: { event: name, payload: null } })), event);
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  await send("tray-open-settings");
  await page.getByText("Manage your Kelvo app preferences").waitFor();
  await send("tray-sync-now");
  await page.waitForFunction(() => window.__kelvo.calls.some((c) => c.cmd === "trigger_sync"));
  assert.deepEqual(errors, []);
  await page.close();
});
