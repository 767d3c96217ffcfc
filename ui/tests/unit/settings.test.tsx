import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { AppRoot } from "../../src/AppRoot";
import { fetchSubscription } from "../../src/lib/subscription";
import { ThemeProvider } from "../../src/theme/ThemeProvider";
import { SettingsView } from "../../src/views/settings/SettingsView";
import { deferred, installBridge, setSystemDark, type FakeHandler } from "./fakes";

function stubFetch(answer: () => Promise<Response>) {
  return vi.spyOn(globalThis, "fetch").mockImplementation(answer);
}
const json = (body: unknown, status = 200) =>
  Promise.resolve(new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } }));

describe("fetchSubscription", () => {
  it.each([
    ["http://127.0.0.1:40123", "http://127.0.0.1:40123/api/subscription/status"],
    ["https://api.other.example/v2", "https://api.other.example/v2/api/subscription/status"],
  ])("asks the service the settings name (%s) with the bearer token", async (base, url) => {
    const bridge = installBridge({ get_access_token: () => "tok/en+1", "app.api_base_url": () => base });
    const fetch = stubFetch(() => json({ success: true, data: { tier: "premium" } }));
    await expect(fetchSubscription()).resolves.toEqual({ tier: "premium" });
    expect(fetch.mock.calls).toEqual([[url, { method: "GET", headers: { Authorization: "Bearer tok/en+1" } }]]);
    expect(bridge.names()).toEqual(["get_access_token", "app.api_base_url"]);
  });

  it("sends nothing when the settings' address cannot be had", async () => {
    installBridge({ get_access_token: () => "token", "app.api_base_url": () => { throw "Command app.api_base_url not allowed by ACL"; } });
    const fetch = stubFetch(() => json({ success: true, data: { tier: "premium" } }));
    await expect(fetchSubscription()).resolves.toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it.each([
    ["success false", () => json({ success: false, data: { tier: "premium" } })],
    ["an error status with a failure body", () => json({ success: false, error: "nope" }, 401)],
    ["a reply that is not JSON", () => Promise.resolve(new Response("<html>", { status: 502 }))],
    ["a refused connection", () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("answers null for %s", async (_name, answer) => {
    installBridge({ get_access_token: () => "token", "app.api_base_url": () => "http://127.0.0.1:40123" });
    stubFetch(answer);
    await expect(fetchSubscription()).resolves.toBeNull();
  });

  it.each([null, ""])("sends nothing without a token (%j)", async (token) => {
    installBridge({ get_access_token: () => token });
    const fetch = stubFetch(() => json({}));
    await expect(fetchSubscription()).resolves.toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it("passes a failure to get the token on", async () => {
    installBridge({ get_access_token: () => { throw "Internal error: x"; } });
    await expect(fetchSubscription()).rejects.toBe("Internal error: x");
  });
});

function settingsBridge(over: Record<string, FakeHandler> = {}) {
  return installBridge({
    get_show_debug_logs: () => false,
    set_show_debug_logs: () => null,
    get_access_token: () => null,
    "app.version": () => "0.1.7",
    "app.api_base_url": () => "http://127.0.0.1:8787",
    ...over,
  });
}

function renderSettings(onLogout = vi.fn(() => Promise.resolve())) {
  render(
    <ThemeProvider>
      <SettingsView email="ada@site.example" onLogout={onLogout} />
    </ThemeProvider>,
  );
  return { onLogout };
}

describe("SettingsView account", () => {
  it("shows the free plan, the avatar letter upper-cased and the version", async () => {
    settingsBridge();
    renderSettings();
    expect(await screen.findByText("Version 0.1.7")).toBeInTheDocument();
    expect(screen.getByText("A")).toBeInTheDocument();
    expect(screen.getByText("Free")).toBeInTheDocument();
    expect(screen.getByText("10 builds/month, 200MB storage")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Upgrade" })).toBeInTheDocument();
  });

  it.each([
    ["premium", "Premium", "Unlimited builds & storage", "Manage"],
    ["pro", "Free", "10 builds/month, 200MB storage", "Upgrade"],
  ])("tier %j shows %s", async (tier, badge, line, button) => {
    settingsBridge({ get_access_token: () => "token" });
    stubFetch(() => json({ success: true, data: { tier } }));
    renderSettings();
    expect(await screen.findByRole("button", { name: button })).toBeInTheDocument();
    expect(screen.getByText(badge)).toBeInTheDocument();
    expect(screen.getByText(line)).toBeInTheDocument();
  });

  it("reads the plan again whenever the window gains focus", async () => {
    settingsBridge({ get_access_token: () => "token" });
    const fetch = stubFetch(() => json({ success: true, data: { tier: "free" } }));
    renderSettings();
    await waitFor(() => expect(fetch).toHaveBeenCalledTimes(1));
    fetch.mockImplementation(() => json({ success: true, data: { tier: "premium" } }));
    window.dispatchEvent(new Event("focus"));
    expect(await screen.findByText("Premium")).toBeInTheDocument();
  });

  it("opens the account page on the settings' service origin with the token percent-encoded", async () => {
    const bridge = settingsBridge({
      get_access_token: () => "a b&c=d",
      "opener.open_url": () => null,
      "app.api_base_url": () => "http://127.0.0.1:40123/v1",
    });
    stubFetch(() => json({ success: false }));
    renderSettings();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Upgrade" }));
    await waitFor(() => expect(bridge.names()).toContain("opener.open_url"));
    expect(bridge.calls.find((c) => c.cmd === "opener.open_url")?.args).toEqual({
      url: "http://127.0.0.1:40123/account?token=a%20b%26c%3Dd",
    });
  });

  it("opens nothing without a token", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = settingsBridge();
    renderSettings();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Upgrade" }));
    await waitFor(() => expect(error).toHaveBeenCalledWith("No access token available"));
    expect(bridge.names()).not.toContain("opener.open_url");
    expect(screen.getByRole("button", { name: "Upgrade" })).toBeEnabled();
  });

  it("signs out through AppRoot even when logout fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    settingsBridge({
      check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
      "updater.check": () => null,
      get_sync_status: () => ({ is_syncing: false, is_watching: false, pending_files: 0, synced_files: 0, last_sync: null, folder_path: null }),
      get_subdomain: () => null,
      get_custom_domain: () => null,
      logout: () => { throw "Internal error: Permission denied"; },
    });
    render(
      <ThemeProvider>
        <AppRoot />
      </ThemeProvider>,
    );
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Settings" }));
    await user.click(await screen.findByRole("button", { name: "Sign Out" }));
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith("Logout failed:", "Internal error: Permission denied");
  });
});

describe("SettingsView preferences", () => {
  it("switches the theme and says what the system setting resolves to", async () => {
    settingsBridge();
    setSystemDark(true);
    renderSettings();
    expect(await screen.findByText("Currently using dark mode based on your system preferences")).toBeInTheDocument();
    await userEvent.setup().click(screen.getByRole("button", { name: "Light" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(localStorage.getItem("kelvo-theme")).toBe("light");
    expect(screen.getByRole("button", { name: "Light" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.queryByText(/Currently using/)).toBeNull();
  });

  it.each([
    ["saved", () => null, "true"],
    ["refused", () => { throw "Internal error: Failed to save config: read-only"; }, "false"],
  ])("the debug switch moves only when %s", async (_name, save, after) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = settingsBridge({ set_show_debug_logs: save });
    renderSettings();
    const toggle = await screen.findByRole("switch", { name: "Show Debug Logs" });
    expect(toggle).toHaveAttribute("aria-checked", "false");
    await userEvent.setup().click(toggle);
    await waitFor(() => expect(bridge.names()).toContain("set_show_debug_logs"));
    await waitFor(() => expect(toggle).toHaveAttribute("aria-checked", after));
    expect(bridge.calls.find((c) => c.cmd === "set_show_debug_logs")?.args).toEqual({ show: true });
  });
});

describe("SettingsView update check", () => {
  it.each([
    ["no update", () => null, "You're already on the latest version!"],
    ["a 404 from the release address", () => { throw "Network error: 404 Not Found"; }, "You're already on the latest version!"],
    [
      "another failure",
      () => { throw "Network error: connection refused"; },
      "Could not check for updates: Kelvo cannot reach the service. Check your internet connection and try again.",
    ],
    ["a build without an update address", () => { throw "This build cannot check for updates"; }, "This build cannot check for updates."],
    ["the updater's 404", () => { throw "Release manifest request failed: 404 Not Found"; }, "You're already on the latest version!"],
    [
      // curl names the address it could not reach; its port may hold the digits 404.
      "a failure whose address holds 404",
      () => { throw "Release manifest request failed: OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to 127.0.0.1:40455"; },
      "Could not check for updates: Kelvo cannot reach the service. Check your internet connection and try again.",
    ],
    [
      "the updater's other statuses",
      () => { throw "Release manifest request failed: 503 Service Unavailable"; },
      "Could not check for updates: the service has a problem right now. Try again in a few minutes.",
    ],
  ])("%s", async (_name, check, shown) => {
    settingsBridge({ "updater.check": check });
    renderSettings();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Check for Updates" }));
    expect(await screen.findByRole("status")).toHaveTextContent(shown);
  });

  it("announces the update, installs it at once and says so", async () => {
    const install = deferred<unknown>();
    const bridge = settingsBridge({
      "updater.check": () => ({ version: "0.2.0", notes: "Faster", pub_date: null }),
      "updater.download_and_install": () => install.promise,
    });
    renderSettings();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Check for Updates" }));
    expect(await screen.findByRole("status")).toHaveTextContent("Update available: version 0.2.0");
    expect(screen.getByRole("button", { name: "Checking..." })).toBeDisabled();
    install.resolve(null);
    await waitFor(() =>
      expect(screen.getByRole("status")).toHaveTextContent("Update downloaded! The app will restart to complete installation."),
    );
    expect(bridge.names().filter((n) => n.startsWith("updater."))).toEqual(["updater.check", "updater.download_and_install"]);
  });

  it("shows a failed installation", async () => {
    settingsBridge({
      "updater.check": () => ({ version: "0.2.0", notes: null, pub_date: null }),
      "updater.download_and_install": () => { throw "signature check failed"; },
    });
    renderSettings();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Check for Updates" }));
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent("signature check failed"));
  });
});
