// Every action the user starts ends in something visible, in plain words.
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { AppRoot, SESSION_EXPIRED_TEXT } from "../../src/AppRoot";
import { ToastProvider } from "../../src/components/ui/toast";
import { reasonOf, userMessage } from "../../src/lib/userMessages";
import { DashboardView } from "../../src/views/dashboard/DashboardView";
import { publishedText, siteAddress } from "../../src/views/dashboard/rules";
import { ThemeProvider } from "../../src/theme/ThemeProvider";
import { dashboardBridge as baseBridge, syncStatus } from "./dashboardFakes";
import { sendEvent, type FakeHandler } from "./fakes";

describe("user messages", () => {
  it.each([
    [
      "a doubled service prefix and a JSON body",
      'Server error: 503 Service Unavailable: {"success":false,"error":"Service is down for maintenance"}',
      "sign-in",
      "Could not sign in: Service is down for maintenance.",
    ],
    [
      "a conflict with the service's own message",
      'Server error: Request failed: 409 Conflict - {"success":false,"error":"Domain is already connected to another account"}',
      "connect-domain",
      "Could not connect the domain: Domain is already connected to another account.",
    ],
    [
      "a conflict without one",
      "Server error: Request failed: 409 Conflict - {}",
      "claim-subdomain",
      "Could not claim the subdomain: it conflicts with something that already exists.",
    ],
    [
      "a binary file",
      "Internal error: Failed to read file: stream did not contain valid UTF-8",
      "open-file",
      "Could not open the file: the file is not text, so it cannot be edited here.",
    ],
    [
      "an unreachable release host",
      "Release manifest request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms",
      "check-update",
      "Could not check for updates: Kelvo cannot reach the service. Check your internet connection and try again.",
    ],
    [
      "no folder",
      "No folder selected",
      "sync",
      "Could not sync your folder: no site folder is chosen yet. Choose one on the Dashboard.",
    ],
    [
      "a site folder gone when sync starts",
      "Internal error: Folder does not exist",
      "start-sync",
      "Could not start syncing: the site folder is no longer there (moved, renamed or on a drive that is not connected). Choose it again on the Dashboard.",
    ],
    [
      "a site folder gone when syncing from the tray",
      "Sync failed: Folder does not exist",
      "sync",
      "Could not sync your folder: the site folder is no longer there (moved, renamed or on a drive that is not connected). Choose it again on the Dashboard.",
    ],
    [
      "a site folder gone when it is opened",
      "Internal error: Folder does not exist",
      "open-folder",
      "Could not open the folder: the site folder is no longer there (moved, renamed or on a drive that is not connected). Choose it again on the Dashboard.",
    ],
    [
      "an internal failure",
      "Internal error: Failed to open indexer: disk I/O error",
      "publish",
      "Could not publish your site: something went wrong inside Kelvo. Try again; if it keeps happening, restart Kelvo.",
    ],
    [
      "a service code with no words",
      'Server error: 400 Bad Request: {"error":"bad_request"}',
      "publish",
      "Could not publish your site: the service did not accept the request.",
    ],
    ["an expired session", "Session expired", "publish", "Could not publish your site: your session has ended. Sign in again."],
    ["a build without updates", "This build cannot check for updates", "check-update", "This build cannot check for updates."],
  ] as const)("%s", (_name, native, action, shown) => {
    const text = userMessage(native, action);
    expect(text).toBe(shown);
    // No native prefix survives, and none appears twice.
    expect(text).not.toMatch(/Server error|Internal error|Request failed|Network error:/);
  });

  it("reads the text of an error object", () => {
    expect(reasonOf(new Error("Network error: refused").message)).toMatch(/^Kelvo cannot reach the service/);
  });
});

describe("dashboard rules", () => {
  it.each([
    [{ domain: "www.ada.example", url: null, status: "pending" }, "blog", "https://blog.kelvo.example"],
    [{ domain: "www.ada.example", url: null, status: "pending" }, null, "https://www.ada.example"],
    [{ domain: "www.ada.example", url: null, status: "active" }, "blog", "https://www.ada.example"],
  ])("site address of %j with subdomain %j", (custom, subdomain, address) => {
    expect(siteAddress(custom, subdomain)).toBe(address);
  });

  it.each([
    [1, 0, "Site published: 1 file."],
    [12, 0, "Site published: 12 files."],
    [3, 2, "Site published: 3 files, 2 removed."],
  ])("published %d, deleted %d", (published, deleted, text) => {
    expect(publishedText(published, deleted)).toBe(text);
  });
});

// Watching, with the debug log off: what a user sees by default.
const status = (over: Record<string, unknown> = {}) => syncStatus({ is_watching: true, ...over });

function dashboardBridge(over: Record<string, FakeHandler> = {}) {
  return baseBridge({ get_show_debug_logs: () => false, get_sync_status: () => status(), ...over });
}

function renderDashboard(props: Partial<Parameters<typeof DashboardView>[0]> = {}) {
  const onSessionExpired = vi.fn();
  render(
    <ToastProvider>
      <DashboardView
        email="ada@site.example"
        onAuthError={vi.fn()}
        onNavigateToSubdomain={vi.fn()}
        onSessionExpired={onSessionExpired}
        {...props}
      />
    </ToastProvider>,
  );
  return { onSessionExpired };
}

const toasts = () => within(screen.getByTestId("toasts"));

describe("dashboard outcomes with the debug log off", () => {
  it("confirms a publish", async () => {
    dashboardBridge({ publish_site: () => ({ files_published: 4, files_deleted: 1 }) });
    renderDashboard();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Publish" }));
    expect(await toasts().findByRole("status")).toHaveTextContent("Site published: 4 files, 1 removed.");
    expect(screen.queryByRole("log")).toBeNull();
  });

  it("says why a publish failed, in one sentence", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    dashboardBridge({ publish_site: () => { throw "Network error: Failed to connect to api.kelvo.example"; } });
    renderDashboard();
    await userEvent.setup().click(await screen.findByRole("button", { name: "Publish" }));
    expect(await toasts().findByRole("alert")).toHaveTextContent(
      "Could not publish your site: Kelvo cannot reach the service. Check your internet connection and try again.",
    );
  });

  it("shows no publish spinner for a sync the user did not start", async () => {
    dashboardBridge({ get_sync_status: () => status({ is_syncing: true, pending_files: 3 }) });
    renderDashboard();
    const publish = await screen.findByRole("button", { name: "Publish" });
    await screen.findByText("Syncing 3 files...");
    expect(publish).toBeDisabled();
    expect(publish.querySelector(".animate-spin")).toBeNull();
  });

  it("greets a new account as new", async () => {
    dashboardBridge();
    renderDashboard({ newAccount: true });
    expect(await screen.findByText("Welcome to Kelvo")).toBeInTheDocument();
    expect(screen.queryByText("Welcome back")).toBeNull();
  });

  it("notices an expired session within one poll and says whether sync was on", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = dashboardBridge();
    const { onSessionExpired } = renderDashboard();
    await screen.findByText("Watching for changes");
    bridge.handlers.check_auth = () => null;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(onSessionExpired).toHaveBeenCalledWith(true);
  });
});

describe("the app's outcomes", () => {
  function renderApp() {
    return render(
      <ThemeProvider>
        <AppRoot />
      </ThemeProvider>,
    );
  }

  it("shows the sign-in screen with the reason when the session expires, and resumes sync after signing in", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.spyOn(console, "error").mockImplementation(() => {});
    let signedIn = true;
    const bridge = dashboardBridge({
      check_auth: () => (signedIn ? { email: "ada@site.example", user_id: "u1" } : null),
      "updater.check": () => null,
      stop_watch: () => null,
      start_watch: () => null,
      logout: () => null,
      login: () => {
        signedIn = true;
        return { email: "ada@site.example", user_id: "u1" };
      },
    });
    renderApp();
    await screen.findByText("Watching for changes");
    signedIn = false;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByText(SESSION_EXPIRED_TEXT)).toBeInTheDocument();
    expect(bridge.names()).toContain("stop_watch");
    expect(bridge.names()).not.toContain("start_watch");

    const user = userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTimeAsync(ms).then(() => {}) });
    await user.type(screen.getByLabelText("Email"), "ada@site.example");
    await user.type(screen.getByLabelText("Password"), "correct horse");
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    await screen.findByText("Welcome back");
    await waitFor(() => expect(bridge.names()).toContain("start_watch"));
  });

  it("resumes sync after signing in when a command, not the dashboard's poll, met the expired session", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = dashboardBridge({
      check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
      "updater.check": () => null,
      publish_site: () => {
        throw "Server error: Session expired. Please run `kelvo login` again.";
      },
      stop_watch: () => null,
      start_watch: () => null,
      logout: () => null,
      login: () => ({ email: "ada@site.example", user_id: "u1" }),
    });
    renderApp();
    await screen.findByText("Watching for changes");
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Publish" }));
    expect(await screen.findByText(SESSION_EXPIRED_TEXT, {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(bridge.names()).toContain("stop_watch");
    expect(bridge.names()).not.toContain("start_watch");

    await user.type(screen.getByLabelText("Email"), "ada@site.example");
    await user.type(screen.getByLabelText("Password"), "correct horse");
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    await screen.findByText("Welcome back");
    await waitFor(() => expect(bridge.names()).toContain("start_watch"));
  });

  const trayCases: Array<[string, string, Record<string, FakeHandler>, "alert" | "status", string]> = [
    [
      "Sync Now without a folder",
      "tray-sync-now",
      { trigger_sync: () => { throw "No folder selected"; } },
      "alert",
      "Could not sync your folder: no site folder is chosen yet. Choose one on the Dashboard.",
    ],
    ["Sync Now", "tray-sync-now", { trigger_sync: () => null }, "status", "Sync finished."],
    [
      "Sync Now that left files unsent (the service down)",
      "tray-sync-now",
      { trigger_sync: () => null, get_sync_status: () => status({ pending_files: 2 }) },
      "alert",
      "Could not sync your folder: 2 files were not sent. Check your internet connection; they are sent with the next sync.",
    ],
    [
      "Sync Now that left one file unsent",
      "tray-sync-now",
      { trigger_sync: () => null, get_sync_status: () => status({ pending_files: 1 }) },
      "alert",
      "Could not sync your folder: 1 file was not sent. Check your internet connection; it is sent with the next sync.",
    ],
    [
      "Check for Updates with nothing new",
      "tray-check-update",
      { "updater.check": () => null },
      "status",
      "You're already on the latest version!",
    ],
    [
      "Check for Updates in a build without updates",
      "tray-check-update",
      { "updater.check": () => { throw "This build cannot check for updates"; } },
      "alert",
      "This build cannot check for updates.",
    ],
  ];
  it.each(trayCases)("tray %s ends in a notice", async (_name, event, handlers, role, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    dashboardBridge({ "updater.check": () => null, ...handlers });
    renderApp();
    await screen.findByText("Watching for changes");
    sendEvent(event);
    // The start-up check may answer first; the tray's own notice is the one asked for.
    await waitFor(() => expect(toasts().getAllByRole(role).map((n) => n.textContent)).toContain(text));
  });
});
