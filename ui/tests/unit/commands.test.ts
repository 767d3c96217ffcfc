import * as commands from "../../src/lib/commands";
import { invoke, listen } from "../../src/lib/bridge";
import { appVersion, homeDir, openUrl, pickFolder } from "../../src/lib/platform";
import { checkForUpdate } from "../../src/lib/updater";
import { installBridge, installRelay, refusalOf } from "./fakes";
import { COMMAND_NAMES, OPERATION_NAMES } from "../../src/lib/bridgeNames";

const c = commands;
const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
  ["login", () => c.login("a@b.example", "secret12"), "login", { email: "a@b.example", password: "secret12" }],
  ["signup", () => c.signup("a@b.example", "secret12"), "signup", { email: "a@b.example", password: "secret12" }],
  ["logout", () => c.logout(), "logout", {}],
  ["checkAuth", () => c.checkAuth(), "check_auth", {}],
  ["getAccessToken", () => c.getAccessToken(), "get_access_token", {}],
  ["getSyncStatus", () => c.getSyncStatus(), "get_sync_status", {}],
  ["selectFolder", () => c.selectFolder("/srv/site"), "select_folder", { path: "/srv/site" }],
  ["startWatch", () => c.startWatch(), "start_watch", {}],
  ["stopWatch", () => c.stopWatch(), "stop_watch", {}],
  ["triggerSync", () => c.triggerSync(), "trigger_sync", {}],
  ["getManifest", () => c.getManifest(), "get_manifest", {}],
  ["getSubdomain", () => c.getSubdomain(), "get_subdomain", {}],
  ["claimSubdomain", () => c.claimSubdomain("mysite"), "claim_subdomain", { subdomain: "mysite" }],
  ["getCustomDomain", () => c.getCustomDomain(), "get_custom_domain", {}],
  ["claimCustomDomain", () => c.claimCustomDomain("www.a.example"), "claim_custom_domain", { domain: "www.a.example" }],
  ["publishSite", () => c.publishSite(), "publish_site", {}],
  ["getSitePage", () => c.getSitePage("/about"), "get_site_page", { path: "/about" }],
  ["cacheSitePage", () => c.cacheSitePage("/about", "<p>x</p>"), "cache_site_page", { path: "/about", html: "<p>x</p>" }],
  ["getShowDebugLogs", () => c.getShowDebugLogs(), "get_show_debug_logs", {}],
  ["setShowDebugLogs", () => c.setShowDebugLogs(true), "set_show_debug_logs", { show: true }],
  ["revealFolder", () => c.revealFolder("/srv/site"), "reveal_folder", { path: "/srv/site" }],
  ["readLocalSourceFile", () => c.readLocalSourceFile("docs/a.md"), "read_local_source_file", { path: "docs/a.md" }],
  ["getProjectStructure", () => c.getProjectStructure(), "get_project_structure", {}],
  ["syncProjectStructure", () => c.syncProjectStructure(), "sync_project_structure", {}],
  ["setGlobalInstructions", () => c.setGlobalInstructions("be brief"), "set_global_instructions", { instructions: "be brief" }],
  ["setFolderInstructions", () => c.setFolderInstructions("/docs", "x"), "set_folder_instructions", { path: "/docs", instructions: "x" }],
  ["setFileInstructions", () => c.setFileInstructions("/a.md", "y"), "set_file_instructions", { path: "/a.md", instructions: "y" }],
  ["ignoreFile", () => c.ignoreFile("/a.md"), "ignore_file", { path: "/a.md" }],
  ["unignoreFile", () => c.unignoreFile("/a.md"), "unignore_file", { path: "/a.md" }],
  ["addIgnorePattern", () => c.addIgnorePattern("*.tmp"), "add_ignore_pattern", { pattern: "*.tmp" }],
  ["removeIgnorePattern", () => c.removeIgnorePattern("*.tmp"), "remove_ignore_pattern", { pattern: "*.tmp" }],
  ["pickFolder", () => pickFolder("Select your site folder"), "dialog.open", { directory: true, multiple: false, title: "Select your site folder" }],
  ["openUrl", () => openUrl("https://a.example/"), "opener.open_url", { url: "https://a.example/" }],
  ["appVersion", () => appVersion(), "app.version", {}],
  ["homeDir", () => homeDir(), "path.home_dir", {}],
];

describe("command wrappers", () => {
  it.each(cases)("%s sends its command name and exactly its argument keys", async (_name, call, cmd, args) => {
    const bridge = installBridge({ [cmd]: () => "answer" });
    await expect(call()).resolves.toBe("answer");
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it("rejects with the native error text unchanged", async () => {
    installBridge({ publish_site: () => { throw "Server error: 500 Internal Server Error"; } });
    await expect(c.publishSite()).rejects.toBe("Server error: 500 Internal Server Error");
  });
});

describe("bridge client", () => {
  it("rejects with the handler's message when the post itself fails", async () => {
    installRelay(() => Promise.reject(new Error("Command window.set_title not allowed by ACL")));
    // @ts-expect-error the shell serves no window setter, so the name does not type-check
    await expect(invoke("window.set_title")).rejects.toBe("Command window.set_title not allowed by ACL");
  });

  it("takes only the names the native tables serve", () => {
    // Never called: the lines hold only as long as tsc refuses each name.
    const unserved = () => [
      // @ts-expect-error misspelt command
      invoke("get_sync_stauts"),
      // @ts-expect-error misspelt operation
      invoke("path.homedir"),
      // @ts-expect-error an operation the shell does not serve
      invoke("window.set_title"),
    ];
    expect(typeof unserved).toBe("function");
  });

  it.each([
    ["not JSON", "{oops"],
    ["no ok field", '{"value": 1}'],
    ["failure without text", '{"ok": false}'],
  ])("rejects a reply that is %s", async (_name, text) => {
    installRelay(() => Promise.resolve(text));
    await expect(invoke("get_subdomain")).rejects.toBe("Invalid reply to get_subdomain");
  });

  it("rejects when no bridge is present", async () => {
    await expect(invoke("check_auth")).rejects.toBe("Native bridge unavailable");
  });

  it("delivers only the named event and stops after unlisten", () => {
    const got: unknown[] = [];
    const stop = listen("tray-sync-now", (p) => got.push(p));
    const send = (event: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent("kelvo-event", { detail: { event, payload } }));
    send("tray-open-settings", 1);
    send("tray-sync-now", 2);
    stop();
    send("tray-sync-now", 3);
    expect(got).toEqual([2]);
  });
});

describe("the fake bridge", () => {
  it.each([
    ["an operation the shell does not serve", "window.set_title", "Command window.set_title not allowed by ACL"],
    ["a misspelt operation", "path.homedir", "Command path.homedir not allowed by ACL"],
    ["an unknown command", "get_sync_stauts", "Command get_sync_stauts not found"],
  ])("refuses %s with the native side's text", async (_name, cmd, text) => {
    installBridge({});
    // Sent past the typed client, as only a stale or foreign caller could.
    await expect(invoke(cmd as never)).rejects.toBe(text);
    expect(refusalOf(cmd)).toBe(text);
  });

  it("serves every generated name and refuses a handler for any other", () => {
    for (const name of [...COMMAND_NAMES, ...OPERATION_NAMES]) expect(refusalOf(name)).toBeNull();
    expect(() => installBridge({ ["window.set_title" as never]: () => null })).toThrow(
      "fake handlers for names the native side does not serve: window.set_title",
    );
  });
});

describe("checkForUpdate", () => {
  it("reports no update when the facility finds none", async () => {
    installBridge({ "updater.check": () => null });
    await expect(checkForUpdate()).resolves.toEqual({ available: false });
  });

  it("reports the version and notes and installs through the facility", async () => {
    const bridge = installBridge({
      "updater.check": () => ({ version: "0.2.0", notes: "Faster sync", pub_date: "2026-12-01T00:00:00Z" }),
      "updater.download_and_install": () => null,
    });
    const info = await checkForUpdate();
    expect(info).toMatchObject({ available: true, version: "0.2.0", notes: "Faster sync" });
    if (!info.available) throw new Error("expected an update");
    await info.download();
    expect(bridge.names()).toEqual(["updater.check", "updater.download_and_install"]);
  });

  it("leaves the notes out when the release has none", async () => {
    installBridge({ "updater.check": () => ({ version: "0.2.0", notes: null, pub_date: null }) });
    const info = await checkForUpdate();
    expect("notes" in info).toBe(false);
  });

  it("passes a failed check on unchanged", async () => {
    installBridge({ "updater.check": () => { throw "Network error: 404 Not Found"; } });
    await expect(checkForUpdate()).rejects.toBe("Network error: 404 Not Found");
  });
});
