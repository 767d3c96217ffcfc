import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { AppRoot, LAST_EMAIL_KEY, LAST_SESSION_KEY, SESSION_EXPIRED_TEXT } from "../../src/AppRoot";
import { ThemeProvider } from "../../src/theme/ThemeProvider";
import { deferred, installBridge, sendEvent, type FakeHandler } from "./fakes";

const signedIn: Record<string, FakeHandler> = {
  check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
  "updater.check": () => null,
};

function renderApp() {
  return render(
    <ThemeProvider>
      <AppRoot />
    </ThemeProvider>,
  );
}

const rail = () => screen.getByRole("navigation", { name: "Main" });

describe("AppRoot start-up", () => {
  it("shows the start screen until the sign-in check answers", async () => {
    const auth = deferred<unknown>();
    installBridge({ check_auth: () => auth.promise, "updater.check": () => null });
    renderApp();
    expect(screen.getByLabelText("Loading")).toBeInTheDocument();
    auth.resolve(null);
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
  });

  it.each([
    ["answers null", () => null, []],
    [
      "rejects",
      () => { throw "Internal error: credentials unreadable"; },
      [["Auth check failed:", "Internal error: credentials unreadable"]],
    ],
  ])("shows the sign-in screen when check_auth %s", async (_name, checkAuth, consoleErrors) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({ check_auth: checkAuth, "updater.check": () => null });
    renderApp();
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
    expect(error.mock.calls).toEqual(consoleErrors);
  });

  it("shows the rail with its four views when signed in, dashboard first", async () => {
    installBridge(signedIn);
    renderApp();
    await waitFor(() => expect(rail()).toBeInTheDocument());
    for (const title of ["Dashboard", "Domains", "Visual Editor", "Settings"]) {
      expect(screen.getByRole("button", { name: title })).toBeInTheDocument();
    }
    expect(screen.getByRole("button", { name: "Dashboard" })).toHaveAttribute("aria-current", "page");
  });

  it("does not hold the start screen for the update check", async () => {
    const update = deferred<unknown>();
    installBridge({ ...signedIn, "updater.check": () => update.promise });
    renderApp();
    await waitFor(() => expect(rail()).toBeInTheDocument());
  });

  it("writes a failed update check to the console only", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge({ ...signedIn, "updater.check": () => { throw "Network error: refused"; } });
    renderApp();
    await waitFor(() => expect(error).toHaveBeenCalledWith("Update check failed:", "Network error: refused"));
    expect(rail()).toBeInTheDocument();
  });
});

describe("AppRoot start-up from the last known sign-in state", () => {
  it("draws the sign-in card before the check answers after a start that ended signed out", async () => {
    window.localStorage.setItem(LAST_SESSION_KEY, "signed-out");
    const auth = deferred<unknown>();
    installBridge({ check_auth: () => auth.promise, "updater.check": () => null });
    renderApp();
    expect(screen.getByText("Welcome back")).toBeInTheDocument();
    expect(screen.queryByLabelText("Loading")).toBeNull();
    // Signed in elsewhere meanwhile: the check's answer decides.
    auth.resolve({ email: "ada@site.example", user_id: "u1" });
    await waitFor(() => expect(rail()).toBeInTheDocument());
    await waitFor(() => expect(window.localStorage.getItem(LAST_SESSION_KEY)).toBe("signed-in"));
  });

  it.each([
    ["nothing stored", null],
    ["a signed-in start without its address", "signed-in"],
    ["an unknown text", "maybe"],
  ])("shows the start screen until the check answers after %s", async (_name, stored) => {
    if (stored !== null) window.localStorage.setItem(LAST_SESSION_KEY, stored);
    const auth = deferred<unknown>();
    installBridge({ check_auth: () => auth.promise, "updater.check": () => null });
    renderApp();
    expect(screen.getByLabelText("Loading")).toBeInTheDocument();
    expect(screen.queryByText("Welcome back")).toBeNull();
    auth.resolve(null);
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
    await waitFor(() => expect(window.localStorage.getItem(LAST_SESSION_KEY)).toBe("signed-out"));
  });

  it("draws the dashboard of the last address before the check answers after a signed-in start", async () => {
    window.localStorage.setItem(LAST_SESSION_KEY, "signed-in");
    window.localStorage.setItem(LAST_EMAIL_KEY, "ada@site.example");
    const auth = deferred<unknown>();
    installBridge({ check_auth: () => auth.promise, "updater.check": () => null });
    renderApp();
    expect(rail()).toBeInTheDocument();
    expect(screen.getByText("ada@site.example")).toBeInTheDocument();
    expect(screen.queryByLabelText("Loading")).toBeNull();
    // The check answers another address (signed in again elsewhere): it wins.
    auth.resolve({ email: "bea@site.example", user_id: "u2" });
    expect(await screen.findByText("bea@site.example")).toBeInTheDocument();
    await waitFor(() => expect(window.localStorage.getItem(LAST_EMAIL_KEY)).toBe("bea@site.example"));
  });

  it.each([
    ["answers null", () => null, []],
    [
      "rejects",
      () => { throw "Internal error: credentials unreadable"; },
      [["Auth check failed:", "Internal error: credentials unreadable"]],
    ],
  ])("swaps the early dashboard for the sign-in card when the check %s, signing nobody out", async (_name, answer, consoleErrors) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    window.localStorage.setItem(LAST_SESSION_KEY, "signed-in");
    window.localStorage.setItem(LAST_EMAIL_KEY, "ada@site.example");
    const auth = deferred<void>();
    // The dashboard's own poll asks the same question and hears the same answer.
    const bridge = installBridge({
      check_auth: () => auth.promise.then(answer),
      "updater.check": () => null,
      get_sync_status: () => { throw "Not authenticated"; },
      stop_watch: () => null,
      logout: () => null,
    });
    renderApp();
    expect(rail()).toBeInTheDocument();
    auth.resolve();
    expect(await screen.findByRole("button", { name: "Sign In" })).toBeInTheDocument();
    expect(screen.queryByRole("navigation", { name: "Main" })).toBeNull();
    expect(screen.queryByText(SESSION_EXPIRED_TEXT)).toBeNull();
    expect(bridge.names()).not.toContain("logout");
    expect(bridge.names()).not.toContain("stop_watch");
    expect(error.mock.calls.filter(([first]) => first === "Auth check failed:")).toEqual(consoleErrors);
    await waitFor(() => expect(window.localStorage.getItem(LAST_SESSION_KEY)).toBe("signed-out"));
    expect(window.localStorage.getItem(LAST_EMAIL_KEY)).toBeNull();
  });

  it("keeps a sign-in made before the check answers", async () => {
    window.localStorage.setItem(LAST_SESSION_KEY, "signed-out");
    const auth = deferred<unknown>();
    installBridge({
      check_auth: () => auth.promise,
      "updater.check": () => null,
      login: () => ({ email: "ada@site.example", user_id: "u1" }),
    });
    renderApp();
    const user = userEvent.setup();
    await user.type(screen.getByLabelText("Email"), "ada@site.example");
    await user.type(screen.getByLabelText("Password"), "correct horse battery");
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    await waitFor(() => expect(rail()).toBeInTheDocument());
    auth.resolve(null);
    await waitFor(() => expect(window.localStorage.getItem(LAST_SESSION_KEY)).toBe("signed-in"));
    expect(rail()).toBeInTheDocument();
  });

  it("remembers a sign-out for the next start", async () => {
    installBridge({ ...signedIn, logout: () => null });
    renderApp();
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Settings" }));
    await waitFor(() => expect(window.localStorage.getItem(LAST_SESSION_KEY)).toBe("signed-in"));
    await user.click(await screen.findByRole("button", { name: "Sign Out" }));
    expect(await screen.findByText("Welcome back")).toBeInTheDocument();
    await waitFor(() => expect(window.localStorage.getItem(LAST_SESSION_KEY)).toBe("signed-out"));
  });
});

describe("AppRoot navigation and tray", () => {
  it("switches views through the rail and back home through the logo", async () => {
    installBridge(signedIn);
    renderApp();
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Domains" }));
    expect(screen.getByRole("button", { name: "Domains" })).toHaveAttribute("aria-current", "page");
    await user.click(screen.getByTitle("Home"));
    expect(screen.getByRole("button", { name: "Dashboard" })).toHaveAttribute("aria-current", "page");
  });

  it("opens the settings chosen in the tray while signed out once signed in", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    installBridge({
      check_auth: () => null,
      "updater.check": () => null,
      login: () => ({ email: "ada@site.example", user_id: null }),
    });
    renderApp();
    await screen.findByText("Welcome back");
    sendEvent("tray-open-settings");
    expect(screen.getByText("Welcome back")).toBeInTheDocument();
    const user = userEvent.setup();
    await user.click(screen.getByLabelText("Email"));
    await user.paste("ada@site.example");
    await user.click(screen.getByLabelText("Password"));
    await user.paste("correct horse");
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Settings" })).toHaveAttribute("aria-current", "page"));
  });

  it("syncs on the tray's request and logs a failure to the console", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installBridge({ ...signedIn, trigger_sync: () => { throw "No folder selected"; } });
    renderApp();
    await waitFor(() => expect(rail()).toBeInTheDocument());
    sendEvent("tray-sync-now");
    await waitFor(() => expect(error).toHaveBeenCalledWith("Sync from tray failed:", "No folder selected"));
    expect(bridge.names()).toContain("trigger_sync");
  });

  it.each([
    ["reveals the current folder", "/home/ada/site", [{ cmd: "reveal_folder", args: { path: "/home/ada/site" } }]],
    ["does nothing without a folder", null, []],
  ])("tray reveal %s", async (_name, folder, expected) => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge({
      check_auth: () => null,
      "updater.check": () => null,
      get_sync_status: () => ({ is_syncing: false, is_watching: false, pending_files: 0, synced_files: 0, last_sync: null, folder_path: folder }),
      reveal_folder: () => null,
    });
    renderApp();
    await screen.findByText("Welcome back");
    sendEvent("tray-reveal-folder");
    await waitFor(() => expect(bridge.names()).toContain("get_sync_status"));
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls.filter((c) => c.cmd === "reveal_folder")).toEqual(expected);
  });

  it("shows the update band when a tray check finds an update", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge(signedIn);
    renderApp();
    await waitFor(() => expect(rail()).toBeInTheDocument());
    expect(screen.queryByText(/Update available/)).toBeNull();
    bridge.handlers["updater.check"] = () => ({ version: "0.2.0", notes: null, pub_date: null });
    sendEvent("tray-check-update");
    expect(await screen.findByText("Update available — version 0.2.0")).toBeInTheDocument();
  });

  it("leaves a shown update band as it is on a further tray check", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge({ ...signedIn, "updater.check": () => ({ version: "0.2.0", notes: null, pub_date: null }) });
    renderApp();
    expect(await screen.findByText("Update available — version 0.2.0")).toBeInTheDocument();
    const checks = () => bridge.names().filter((n) => n === "updater.check").length;
    expect(checks()).toBe(2);
    sendEvent("tray-check-update");
    await waitFor(() => expect(checks()).toBe(3));
    expect(screen.getByText("Update available — version 0.2.0")).toBeInTheDocument();
    expect(screen.queryByText("Checking for updates...")).toBeNull();
  });

  it("drops the band when its own check finds nothing after the start-up check did", async () => {
    let calls = 0;
    const bridge = installBridge({
      ...signedIn,
      "updater.check": () => (++calls === 1 ? { version: "0.2.0", notes: null, pub_date: null } : null),
    });
    renderApp();
    await waitFor(() => expect(bridge.names().filter((n) => n === "updater.check")).toHaveLength(2));
    await waitFor(() => expect(screen.queryByText("Checking for updates...")).toBeNull());
    expect(screen.queryByText(/Update available/)).toBeNull();
  });

  it("stops listening to the tray when unmounted", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = installBridge(signedIn);
    const { unmount } = renderApp();
    await waitFor(() => expect(rail()).toBeInTheDocument());
    unmount();
    sendEvent("tray-sync-now");
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.names()).not.toContain("trigger_sync");
  });
});
