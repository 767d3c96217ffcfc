import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { AppRoot } from "../../src/AppRoot";
import { DashboardView } from "../../src/views/dashboard/DashboardView";
import {
  appendLog,
  lastSyncText,
  refusedText,
  shortenPath,
  siteAddress,
  statusLine,
  type LogEntry,
} from "../../src/views/dashboard/rules";
import { dashboardBridge, syncStatus } from "./dashboardFakes";
import { deferred } from "./fakes";

describe("status line", () => {
  it.each([
    [{ is_syncing: true, is_watching: true, pending_files: 0 }, "Syncing 0 files..."],
    [{ is_syncing: true, is_watching: false, pending_files: 1 }, "Syncing 1 file..."],
    [{ is_syncing: true, is_watching: false, pending_files: 2 }, "Syncing 2 files..."],
    [{ is_syncing: false, is_watching: true, pending_files: 5 }, "Watching for changes"],
    [{ is_syncing: false, is_watching: false, pending_files: 5 }, "Sync paused"],
  ])("%j -> %j", (status, text) => {
    expect(statusLine(status)).toBe(text);
  });
});

describe("refused files line", () => {
  it.each([
    [undefined, null],
    [0, null],
    [
      1,
      "1 file could not be sent: the service refused it. It is sent again once you change it or choose Sync Now in the tray menu.",
    ],
    [
      3,
      "3 files could not be sent: the service refused them. They are sent again once you change them or choose Sync Now in the tray menu.",
    ],
  ])("%j -> %j", (refused, text) => {
    expect(refusedText(refused)).toBe(text);
  });
});

describe("last-sync text", () => {
  const now = Date.UTC(2026, 11, 16, 12, 0, 0);
  const secondsAgo = (s: number) => now / 1000 - s;
  it.each([
    ["never", null, "Never synced"],
    ["zero", 0, "Never synced"],
    ["59 seconds ago", secondsAgo(59), "Just now"],
    ["in the future", secondsAgo(-600), "Just now"],
    ["1 minute ago", secondsAgo(60), "1m ago"],
    ["59 minutes ago", secondsAgo(59 * 60 + 59), "59m ago"],
    ["61 minutes ago", secondsAgo(61 * 60), "1h ago"],
    ["23 h 59 min ago", secondsAgo(24 * 3600 - 60), "23h ago"],
    ["exactly 24 hours ago", secondsAgo(24 * 3600), "date 2026-12-15"],
  ])("%s", (_name, lastSync, text) => {
    expect(lastSyncText(lastSync, now, (d) => `date ${d.toISOString().slice(0, 10)}`)).toBe(text);
  });
});

describe("path shortening", () => {
  it.each([
    ["inside the home folder", "/home/ada/sites/blog", "/home/ada", "~/sites/blog"],
    ["the home folder itself", "/home/ada", "/home/ada", "~"],
    ["home given with a trailing slash", "/home/ada/blog", "/home/ada/", "~/blog"],
    ["another user's folder with a longer name", "/home/adam/blog", "/home/ada", "/home/adam/blog"],
    ["another volume", "/mnt/data/blog", "/home/ada", "/mnt/data/blog"],
    ["a macOS-looking path is not special", "/Users/ada/blog", "/home/ada", "/Users/ada/blog"],
    ["home unknown", "/home/ada/blog", null, "/home/ada/blog"],
    ["home is the root", "/srv/blog", "/", "/srv/blog"],
  ])("%s", (_name, path, home, shown) => {
    expect(shortenPath(path, home)).toBe(shown);
  });
});

describe("site address", () => {
  it.each([
    ["custom url first", { domain: "www.a.example", url: "https://a.example/x" }, "blog", "https://a.example/x"],
    ["custom domain without url", { domain: "www.a.example", url: "" }, "blog", "https://www.a.example"],
    ["subdomain", null, "blog", "https://blog.kelvo.example"],
    ["nothing", null, null, null],
  ])("%s", (_name, custom, subdomain, address) => {
    expect(siteAddress(custom, subdomain)).toBe(address);
  });
});

describe("debug log", () => {
  it("drops the oldest entry when the 101st arrives", () => {
    const entry = (n: number): LogEntry => ({ timestamp: new Date(0), level: "info", message: `m${n}` });
    let logs: LogEntry[] = [];
    for (let i = 1; i <= 101; i++) logs = appendLog(logs, entry(i));
    expect(logs).toHaveLength(100);
    expect(logs[0]?.message).toBe("m2");
    expect(logs[99]?.message).toBe("m101");
  });
});

const status = syncStatus;

function renderDashboard(props: Partial<Parameters<typeof DashboardView>[0]> = {}) {
  const onAuthError = vi.fn();
  const onNavigateToSubdomain = vi.fn();
  render(
    <DashboardView email="ada@site.example" onAuthError={onAuthError} onNavigateToSubdomain={onNavigateToSubdomain} {...props} />,
  );
  return { onAuthError, onNavigateToSubdomain };
}

const logLines = () => within(screen.getByRole("log")).queryAllByText(/./).map((n) => n.textContent);
const logMessages = () => logLines().filter((t) => t && !/^\[|^\d|No logs/.test(t));

describe("DashboardView", () => {
  it("shows the folder under ~, the status and the site address", async () => {
    dashboardBridge();
    renderDashboard();
    expect(await screen.findByText("~/sites/blog")).toBeInTheDocument();
    expect(screen.getByText("Sync paused")).toBeInTheDocument();
    expect(screen.getByText("Never synced")).toBeInTheDocument();
    expect(screen.getByRole("link", { name: "https://blog.kelvo.example" })).toHaveAttribute("target", "_blank");
    expect(screen.getByText("No logs yet...")).toBeInTheDocument();
  });

  it("says how many files could not be sent, beside the last sync, and drops the line once they are", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = dashboardBridge({
      get_sync_status: () => syncStatus({ is_watching: true, last_sync: Date.now() / 1000, refused_files: 2 }),
    });
    renderDashboard();
    const line = await screen.findByRole("status");
    expect(line).toHaveTextContent(
      "2 files could not be sent: the service refused them. They are sent again once you change them or choose Sync Now in the tray menu.",
    );
    expect(screen.getByText("Watching for changes")).toBeInTheDocument();
    expect(screen.getByText("Just now")).toBeInTheDocument();
    bridge.handlers.get_sync_status = () => syncStatus({ is_watching: true, refused_files: 0 });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.queryByText(/could not be sent/)).not.toBeInTheDocument();
  });

  it("offers the domains view when there is no site address", async () => {
    dashboardBridge({ get_subdomain: () => null });
    const { onNavigateToSubdomain } = renderDashboard();
    const button = await screen.findByRole("button", {
      name: "Claim your subdomain or connect a custom domain to publish your site",
    });
    await userEvent.setup().click(button);
    expect(onNavigateToSubdomain).toHaveBeenCalledTimes(1);
  });

  it("keeps every value when one of the three poll calls fails", async () => {
    const bridge = dashboardBridge();
    const { onAuthError } = renderDashboard();
    await screen.findByText("~/sites/blog");
    bridge.handlers.get_sync_status = () => status({ folder_path: "/srv/other", is_watching: true });
    bridge.handlers.get_subdomain = () => "other";
    bridge.handlers.get_custom_domain = () => { throw "Network error: timed out"; };
    bridge.handlers.start_watch = () => null;
    // The toggle's own refresh is the round under test.
    await userEvent.setup().click(screen.getByRole("button", { name: "Start Sync" }));
    await waitFor(() => expect(onAuthError).toHaveBeenCalledWith("Network error: timed out"));
    expect(screen.getByText("~/sites/blog")).toBeInTheDocument();
    expect(screen.getByRole("link", { name: "https://blog.kelvo.example" })).toBeInTheDocument();
    expect(logMessages()).toContain("Failed to fetch status: Network error: timed out");
  });

  it("hides the log panel when the switch is off", async () => {
    dashboardBridge({ get_show_debug_logs: () => false });
    renderDashboard();
    await screen.findByText("~/sites/blog");
    expect(screen.queryByText("Debug Logs")).toBeNull();
  });

  it("picks a folder through the dialog, selects it and refreshes", async () => {
    const bridge = dashboardBridge({
      get_sync_status: () => status({ folder_path: null }),
      "dialog.open": () => "/home/ada/new-site",
      select_folder: () => null,
    });
    renderDashboard();
    const choose = await screen.findByRole("button", { name: "Choose Folder" });
    bridge.handlers.get_sync_status = () => status({ folder_path: "/home/ada/new-site" });
    await userEvent.setup().click(choose);
    expect(await screen.findByText("~/new-site")).toBeInTheDocument();
    expect(bridge.calls.find((c) => c.cmd === "dialog.open")?.args).toEqual({
      directory: true,
      multiple: false,
      title: "Select your site folder",
    });
    expect(bridge.calls.find((c) => c.cmd === "select_folder")?.args).toEqual({ path: "/home/ada/new-site" });
    expect(logMessages()).toEqual(["Folder selected: /home/ada/new-site"]);
  });

  it("does nothing when the folder picker is cancelled", async () => {
    const bridge = dashboardBridge({ get_sync_status: () => status({ folder_path: null }), "dialog.open": () => null });
    renderDashboard();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Choose Folder" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Choose Folder" })).toBeEnabled());
    expect(bridge.names()).not.toContain("select_folder");
    expect(logMessages()).toEqual([]);
  });

  it.each([
    ["starts", false, "start_watch", "Start Sync", null, "Sync started"],
    ["stops", true, "stop_watch", "Stop Sync", null, "Sync stopped"],
    ["logs a failed start", false, "start_watch", "Start Sync", "Not authenticated", "Failed to toggle watch: Not authenticated"],
  ])("the watch button %s", async (_name, watching, cmd, label, failure, logged) => {
    const bridge = dashboardBridge({
      get_sync_status: () => status({ is_watching: watching }),
      [cmd]: () => {
        if (failure) throw failure;
        return null;
      },
    });
    const { onAuthError } = renderDashboard();
    await userEvent.setup().click(await screen.findByRole("button", { name: label }));
    await waitFor(() => expect(logMessages()).toEqual([logged]));
    expect(bridge.names()).toContain(cmd);
    // Watch failures are only logged, never a reason to sign out.
    expect(onAuthError).not.toHaveBeenCalled();
  });

  it("reveals the folder and logs a failure", async () => {
    const bridge = dashboardBridge({ reveal_folder: () => { throw "Internal error: Folder does not exist"; } });
    renderDashboard();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Open Folder" }));
    await waitFor(() => expect(logMessages()).toEqual(["Failed to reveal folder: Internal error: Folder does not exist"]));
    expect(bridge.calls.find((c) => c.cmd === "reveal_folder")?.args).toEqual({ path: "/home/ada/sites/blog" });
  });

  it("publishes and logs the counts", async () => {
    const answer = deferred<unknown>();
    dashboardBridge({ publish_site: () => answer.promise });
    renderDashboard();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Publish" }));
    expect(screen.getByRole("button", { name: "Publishing..." })).toBeDisabled();
    answer.resolve({ files_published: 3, files_deleted: 1 });
    await waitFor(() => expect(logMessages()).toEqual(["Publish completed: 3 files (deleted 1)"]));
    expect(screen.getByRole("button", { name: "Publish" })).toBeEnabled();
  });

  it("hands a failed publish to the auth-error rule", async () => {
    dashboardBridge({ publish_site: () => { throw "Session expired"; } });
    const { onAuthError } = renderDashboard();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Publish" }));
    await waitFor(() => expect(onAuthError).toHaveBeenCalledWith("Session expired"));
    expect(logMessages()).toEqual(["Failed to publish: Session expired"]);
  });

  it("disables Publish while the native side syncs", async () => {
    dashboardBridge({ get_sync_status: () => status({ is_syncing: true, pending_files: 1 }) });
    renderDashboard();
    expect(await screen.findByText("Syncing 1 file...")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Publish" })).toBeDisabled();
  });

  it("clears the log", async () => {
    dashboardBridge({ reveal_folder: () => { throw "x"; } });
    renderDashboard();
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Open Folder" }));
    await waitFor(() => expect(logMessages()).toHaveLength(1));
    await user.click(screen.getByRole("button", { name: "Clear logs" }));
    expect(screen.getByText("No logs yet...")).toBeInTheDocument();
  });
});

describe("dashboard poll", () => {
  it("polls every 2 s and returns to the sign-in screen within one poll after Not authenticated", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = dashboardBridge({
      check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
      "updater.check": () => null,
      logout: () => null,
    });
    render(<AppRoot />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("~/sites/blog")).toBeInTheDocument();
    const polls = () => bridge.names().filter((n) => n === "get_sync_status").length;
    expect(polls()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(polls()).toBe(2);

    bridge.handlers.get_sync_status = () => { throw "Not authenticated"; };
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByText("Welcome back")).toBeInTheDocument();
    expect(bridge.names()).toContain("logout");

    // The poll stops with the view.
    const after = polls();
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(polls()).toBe(after);
  });
});
