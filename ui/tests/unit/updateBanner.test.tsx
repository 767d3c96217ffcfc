import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { UpdateBanner } from "../../src/views/UpdateBanner";
import { deferred, installBridge } from "./fakes";

// Lets one test make the download reject with something that is not a text, which the bridge
// itself never does.
const override = vi.hoisted(() => ({ download: null as null | (() => Promise<void>) }));
vi.mock("../../src/lib/updater", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../../src/lib/updater")>();
  return {
    ...actual,
    checkForUpdate: async () => {
      const info = await actual.checkForUpdate();
      return info.available && override.download ? { ...info, download: override.download } : info;
    },
  };
});

afterEach(() => {
  override.download = null;
});

const release = { version: "0.1.8", notes: "Faster sync", pub_date: "2026-12-01T10:00:00Z" };

function fail(text: string) {
  return () => {
    throw text;
  };
}

// Answers each call of `cmd` with the next handler of the list (the last one repeats).
function inTurn(...handlers: Array<() => unknown>) {
  let i = 0;
  return () => (handlers[Math.min(i++, handlers.length - 1)] as () => unknown)();
}

function renderBanner() {
  const onDismiss = vi.fn();
  const view = render(<UpdateBanner onDismiss={onDismiss} />);
  return { onDismiss, ...view };
}

describe("update banner", () => {
  it("checks, then shows the release with its notes", async () => {
    const check = deferred<unknown>();
    installBridge({ "updater.check": () => check.promise });
    renderBanner();
    expect(screen.getByText("Checking for updates...")).toBeInTheDocument();
    check.resolve(release);
    expect(await screen.findByText("Update available — version 0.1.8")).toBeInTheDocument();
    expect(screen.getByText("Faster sync")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Update Now" })).toBeEnabled();
    expect(screen.queryByText("Checking for updates...")).not.toBeInTheDocument();
  });

  it("shows the release line alone when it has no notes", async () => {
    installBridge({ "updater.check": () => ({ version: "0.2.0", notes: null, pub_date: null }) });
    const { container } = renderBanner();
    expect(await screen.findByText("Update available — version 0.2.0")).toBeInTheDocument();
    expect(container.querySelectorAll("p")).toHaveLength(1);
  });

  it.each([
    ["its own check finds nothing", () => null],
    ["the release host answers 404", fail("Release manifest request failed: 404 Not Found")],
  ])("dismisses itself when %s", async (_name, answer) => {
    installBridge({ "updater.check": answer });
    const { onDismiss } = renderBanner();
    await waitFor(() => expect(onDismiss).toHaveBeenCalledTimes(1));
    expect(screen.queryByText(/Update available/)).not.toBeInTheDocument();
    expect(screen.queryByText("Update check failed")).not.toBeInTheDocument();
  });

  it("shows a failed check and checks again on Retry", async () => {
    const bridge = installBridge({
      "updater.check": inTurn(fail("Release manifest request failed: 500 Internal Server Error"), () => release),
    });
    renderBanner();
    expect(await screen.findByText("Update check failed")).toBeInTheDocument();
    expect(
      screen.getByText("Could not check for updates: the service has a problem right now. Try again in a few minutes."),
    ).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("Update available — version 0.1.8")).toBeInTheDocument();
    expect(screen.queryByText("Update check failed")).not.toBeInTheDocument();
    expect(bridge.names()).toEqual(["updater.check", "updater.check"]);
  });

  it("installs on Update Now after a fresh check", async () => {
    const install = deferred<unknown>();
    const bridge = installBridge({
      "updater.check": () => release,
      "updater.download_and_install": () => install.promise,
    });
    renderBanner();
    await userEvent.click(await screen.findByRole("button", { name: "Update Now" }));
    const busy = await screen.findByRole("button", { name: "Downloading..." });
    expect(busy).toBeDisabled();
    install.resolve(null);
    expect(await screen.findByText("Update downloaded successfully")).toBeInTheDocument();
    expect(screen.getByText("The app will restart to complete the installation")).toBeInTheDocument();
    expect(bridge.names()).toEqual(["updater.check", "updater.check", "updater.download_and_install"]);
  });

  it("cancels a download on Cancel and offers the release again", async () => {
    const install = deferred<unknown>();
    const bridge = installBridge({
      "updater.check": () => release,
      "updater.download_and_install": () => install.promise,
      "updater.cancel": () => {
        install.reject("Update download failed: the download was stopped");
        return null;
      },
    });
    renderBanner();
    expect(screen.queryByRole("button", { name: "Cancel" })).not.toBeInTheDocument();
    await userEvent.click(await screen.findByRole("button", { name: "Update Now" }));
    await screen.findByRole("button", { name: "Downloading..." });
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await screen.findByRole("button", { name: "Update Now" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Cancel" })).not.toBeInTheDocument();
    expect(screen.queryByText("Update check failed")).not.toBeInTheDocument();
    expect(bridge.names()).toEqual(["updater.check", "updater.check", "updater.download_and_install", "updater.cancel"]);
  });

  it("says so when Cancel came after the new version was already in place", async () => {
    const install = deferred<unknown>();
    installBridge({
      "updater.check": () => release,
      "updater.download_and_install": () => install.promise,
      // Too late: the install is past its last point of return and still succeeds.
      "updater.cancel": () => {
        install.resolve(null);
        return null;
      },
    });
    renderBanner();
    await userEvent.click(await screen.findByRole("button", { name: "Update Now" }));
    await screen.findByRole("button", { name: "Downloading..." });
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await screen.findByText("Update installed before it could be cancelled")).toBeInTheDocument();
    expect(screen.getByText("The app will restart to complete the installation")).toBeInTheDocument();
    expect(screen.queryByText("Update downloaded successfully")).not.toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Update Now" })).not.toBeInTheDocument();
  });

  it("is dismissed when the release was withdrawn before Update Now", async () => {
    const bridge = installBridge({ "updater.check": inTurn(() => release, () => null) });
    const { onDismiss } = renderBanner();
    await userEvent.click(await screen.findByRole("button", { name: "Update Now" }));
    await waitFor(() => expect(onDismiss).toHaveBeenCalledTimes(1));
    expect(bridge.names()).toEqual(["updater.check", "updater.check"]);
  });

  it("shows an installation failure, then Retry and Update Now try again", async () => {
    const bridge = installBridge({
      "updater.check": () => release,
      "updater.download_and_install": inTurn(
        fail("Update signature check failed: the archive does not match its signature"),
        () => null,
      ),
    });
    renderBanner();
    await userEvent.click(await screen.findByRole("button", { name: "Update Now" }));
    expect(await screen.findByText("Update check failed")).toBeInTheDocument();
    expect(
      screen.getByText(
        "Could not install the update: the downloaded update failed its signature check, so nothing was installed.",
      ),
    ).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await userEvent.click(await screen.findByRole("button", { name: "Update Now" }));
    expect(await screen.findByText("Update downloaded successfully")).toBeInTheDocument();
    expect(bridge.names()).toEqual([
      "updater.check",
      "updater.check",
      "updater.download_and_install",
      "updater.check",
      "updater.check",
      "updater.download_and_install",
    ]);
  });

  it("names a failure that is not a text", async () => {
    installBridge({ "updater.check": () => release });
    override.download = () => Promise.reject(new Error("lost"));
    renderBanner();
    await userEvent.click(await screen.findByRole("button", { name: "Update Now" }));
    expect(await screen.findByText("Could not install the update: lost.")).toBeInTheDocument();
    expect(screen.getByText("Update check failed")).toBeInTheDocument();
  });

  it("dismisses on the cross", async () => {
    installBridge({ "updater.check": () => release });
    const { onDismiss } = renderBanner();
    await userEvent.click(await screen.findByRole("button", { name: "Dismiss" }));
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});
