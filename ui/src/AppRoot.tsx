import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import type { ComponentType } from "react";
import { Globe, House, LayoutPanelLeft, Loader2, Settings } from "lucide-react";
import type { LucideProps } from "lucide-react";
import { listen } from "./lib/bridge";
import { ToastProvider, useToast } from "./components/ui/toast";
import { checkAuth, getSyncStatus, logout, revealFolder, startWatch, stopWatch, triggerSync } from "./lib/commands";
import { isAuthError } from "./lib/errors";
import { checkForUpdate, meansNoRelease } from "./lib/updater";
import { unsentFilesMessage, userMessage } from "./lib/userMessages";
import { cn } from "./lib/utils";
import { AuthScreen } from "./views/auth/AuthScreen";
import { DashboardView } from "./views/dashboard/DashboardView";
import { UpdateBanner } from "./views/UpdateBanner";

// The first screen's script holds only the shell, the sign-in and the dashboard; the other
// views (the editor with its page library, canvas runtime and typefaces above all) load when
// first opened, so a start parses and runs none of them.
const DomainsView = lazy(() => import("./views/domains/DomainsView").then((m) => ({ default: m.DomainsView })));
const SettingsView = lazy(() => import("./views/settings/SettingsView").then((m) => ({ default: m.SettingsView })));
const VisualEditorView = lazy(() =>
  import("./views/VisualEditorView").then((m) => ({ default: m.VisualEditorView })),
);

function ViewLoading() {
  return (
    <div className="flex min-h-[50vh] items-center justify-center">
      <Loader2 aria-label="Loading" className="h-6 w-6 animate-spin text-text-muted" />
    </div>
  );
}

export type ViewKey = "dashboard" | "subdomain" | "hybrid" | "settings";

const VIEW_TITLES: Record<ViewKey, string> = {
  dashboard: "Dashboard",
  subdomain: "Domains",
  hybrid: "Visual Editor",
  settings: "Settings",
};

interface RailButtonProps {
  icon: ComponentType<LucideProps>;
  isActive: boolean;
  onClick: () => void;
  tooltip: string;
}

export function RailButton({ icon: Icon, isActive, onClick, tooltip }: RailButtonProps) {
  return (
    <button
      type="button"
      title={tooltip}
      aria-label={tooltip}
      aria-current={isActive ? "page" : undefined}
      onClick={onClick}
      className={cn(
        "titlebar-no-drag flex h-10 w-10 cursor-pointer items-center justify-center rounded-[12px] transition-all duration-300",
        isActive
          ? "text-accent-text bg-surface shadow-[inset_3px_3px_6px_#BEBEC5,inset_-3px_-3px_6px_#FFFFFF] " +
              "dark:bg-surface-panel dark:shadow-[inset_0_2px_6px_rgba(0,0,0,0.6)]"
          : "text-text-muted bg-surface shadow-[3px_3px_6px_#BEBEC5,-3px_-3px_6px_#FFFFFF] hover:-translate-y-0.5 hover:text-accent-text active:translate-y-0 " +
              "dark:shadow-[0_3px_8px_rgba(0,0,0,0.5)]",
      )}
    >
      <Icon className="h-5 w-5" />
    </button>
  );
}

function StartScreen() {
  return (
    <div className="titlebar-drag-region flex min-h-screen flex-col items-center justify-center gap-4 bg-surface">
      <img src="/logo-64.png" width={64} height={64} alt="Kelvo" className="titlebar-no-drag drop-shadow-md" />
      <Loader2 aria-label="Loading" className="titlebar-no-drag h-6 w-6 animate-spin text-text-muted" />
    </div>
  );
}

// The sign-in check's last answer, kept for the next start: a user who was signed out gets the
// sign-in card at once, and one who was signed in the dashboard under the same address,
// instead of the start screen; the check's answer still decides and swaps the screen if it
// disagrees.
export const LAST_SESSION_KEY = "kelvo-last-session";
export const LAST_EMAIL_KEY = "kelvo-last-email";

type LastSession = { signedIn: false } | { signedIn: true; email: string };

function lastKnownSession(): LastSession | null {
  try {
    const session = window.localStorage.getItem(LAST_SESSION_KEY);
    if (session === "signed-out") return { signedIn: false };
    const email = window.localStorage.getItem(LAST_EMAIL_KEY);
    // Without the address the dashboard would be drawn wrong: wait for the check.
    if (session === "signed-in" && email) return { signedIn: true, email };
    return null;
  } catch {
    return null;
  }
}

function rememberSession(email: string | null) {
  try {
    window.localStorage.setItem(LAST_SESSION_KEY, email !== null ? "signed-in" : "signed-out");
    if (email !== null) window.localStorage.setItem(LAST_EMAIL_KEY, email);
    else window.localStorage.removeItem(LAST_EMAIL_KEY);
  } catch {
    // Storage can be refused; the next start then waits for the check.
  }
}

export const SESSION_EXPIRED_TEXT = "Your session expired. Sign in again to continue.";

export function AppRoot() {
  return (
    <ToastProvider>
      <AppMain />
    </ToastProvider>
  );
}

function AppMain() {
  const toast = useToast();
  const [checking, setChecking] = useState(true);
  const [lastSession] = useState(lastKnownSession);
  const [signedIn, setSignedIn] = useState(lastSession?.signedIn ?? false);
  const [email, setEmail] = useState<string | null>(lastSession?.signedIn ? lastSession.email : null);
  // While the start-up check runs, it alone decides who is signed in: a view drawn from the
  // last known state does not sign anybody out meanwhile.
  const checkingRef = useRef(true);
  // The user signed in or out before the check answered: that choice stands.
  const sessionChosen = useRef(false);
  // Whether someone is signed in right now, for answers that arrive after a view was left.
  const signedInNow = useRef(signedIn);
  const [newAccount, setNewAccount] = useState(false);
  const [view, setView] = useState<ViewKey>("dashboard");
  const [updateAvailable, setUpdateAvailable] = useState(false);
  // Why the sign-in screen shows, when it was not the user's own sign-out.
  const [signInReason, setSignInReason] = useState<string | null>(null);
  // The watch run that an expired session stopped, resumed after signing in again.
  const resumeWatch = useRef(false);
  // The shown view's question before it is left with unsaved edits (the editor's), if any.
  const leaveGuard = useRef<(() => Promise<boolean>) | null>(null);
  const setLeaveGuard = useCallback((guard: (() => Promise<boolean>) | null) => {
    leaveGuard.current = guard;
  }, []);
  const goTo = useCallback(async (next: ViewKey) => {
    const guard = leaveGuard.current;
    if (guard && !(await guard())) return;
    setView(next);
  }, []);

  useEffect(() => {
    const decide = (auth: { email: string } | null) => {
      if (sessionChosen.current) return;
      signedInNow.current = auth !== null;
      setSignedIn(auth !== null);
      setEmail(auth ? auth.email : null);
    };
    checkAuth()
      .then(decide)
      .catch((e: unknown) => {
        console.error("Auth check failed:", e);
        decide(null);
      })
      .finally(() => {
        checkingRef.current = false;
        setChecking(false);
      });
    checkForUpdate()
      .then((info) => {
        if (info.available) setUpdateAvailable(true);
      })
      .catch((e: unknown) => console.error("Update check failed:", e));
  }, []);

  useEffect(() => {
    if (!checking) rememberSession(signedIn ? email : null);
  }, [checking, signedIn, email]);

  useEffect(() => {
    const stops = [
      listen("tray-sync-now", () => {
        console.log("Sync requested from tray");
        triggerSync()
          .then(async () => {
            // The pass succeeds even when no upload went through (the service down): what it
            // left unsent decides whether the sync finished.
            const unsent = await getSyncStatus().then(
              (status) => status.pending_files,
              (e: unknown) => {
                console.error("Reading the sync status after a sync from tray failed:", e);
                return 0;
              },
            );
            if (unsent > 0) toast.error(unsentFilesMessage(unsent));
            else toast.success("Sync finished.");
          })
          .catch((e: unknown) => {
            console.error("Sync from tray failed:", e);
            toast.error(userMessage(e, "sync"));
          });
      }),
      listen("tray-reveal-folder", () => {
        console.log("Reveal folder requested from tray");
        getSyncStatus()
          .then((status) => {
            if (status.folder_path) return revealFolder(status.folder_path);
            toast.error("There is no site folder to show yet. Choose one on the Dashboard.");
            return null;
          })
          .catch((e: unknown) => {
            console.error("Reveal folder from tray failed:", e);
            toast.error(userMessage(e, "open-folder"));
          });
      }),
      listen("tray-open-settings", () => {
        console.log("Opening settings from tray");
        void goTo("settings");
      }),
      listen("tray-check-update", () => {
        console.log("Check update requested from tray");
        checkForUpdate()
          .then((info) => {
            if (info.available) {
              setUpdateAvailable(true);
              toast.info(`Version ${info.version} is available.`);
            } else {
              toast.success("You're already on the latest version!");
            }
          })
          .catch((e: unknown) => {
            console.error("Update check from tray failed:", e);
            if (meansNoRelease(String(e))) toast.success("You're already on the latest version!");
            else toast.error(userMessage(e, "check-update"));
          });
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [toast, goTo]);

  const signOut = useCallback(async () => {
    sessionChosen.current = true;
    signedInNow.current = false;
    try {
      await logout();
    } catch (e) {
      console.error("Logout failed:", e);
    }
    setSignedIn(false);
    setEmail(null);
    setNewAccount(false);
    setView("dashboard");
  }, []);

  // The session ended on the service: stop syncing (nothing can be sent without it), say
  // why on the sign-in screen, and resume the watch run once the user signs in again.
  // `wasWatching` is the dashboard poll's last word; anyone else who met the refusal does not
  // know, and the watch run is asked, so the sync resumes whoever saw the refusal first.
  const sessionExpired = useCallback(async (wasWatching?: boolean) => {
    // During the check, or from a view already left for the sign-in screen.
    if (checkingRef.current || !signedInNow.current) return;
    let watching = wasWatching;
    if (watching === undefined) {
      try {
        watching = (await getSyncStatus()).is_watching;
      } catch (e) {
        console.error("Reading the sync status after the session expired failed:", e);
        watching = false;
      }
    }
    resumeWatch.current = resumeWatch.current || watching;
    try {
      await stopWatch();
    } catch (e) {
      console.error("Stopping sync after the session expired failed:", e);
    }
    await signOut();
    setSignInReason(SESSION_EXPIRED_TEXT);
  }, [signOut]);

  const onAuthError = useCallback(
    (error: unknown) => {
      if (!isAuthError(error)) return;
      console.warn("Auth error detected, forcing re-login:", error);
      void sessionExpired();
    },
    [sessionExpired],
  );

  if (checking && lastSession === null) return <StartScreen />;

  if (!signedIn) {
    return (
      <AuthScreen
        reason={signInReason}
        onAuthenticated={(signedInEmail, mode) => {
          sessionChosen.current = true;
          signedInNow.current = true;
          setEmail(signedInEmail);
          setNewAccount(mode === "signup");
          setSignInReason(null);
          setSignedIn(true);
          if (resumeWatch.current) {
            resumeWatch.current = false;
            startWatch().catch((e: unknown) => {
              console.error("Resuming sync after signing in failed:", e);
              toast.error(userMessage(e, "start-sync"));
            });
          }
        }}
      />
    );
  }

  const railItems: ReadonlyArray<readonly [ViewKey, ComponentType<LucideProps>]> = [
    ["dashboard", House],
    ["subdomain", Globe],
    ["hybrid", LayoutPanelLeft],
  ];

  return (
    <div className="min-h-screen bg-surface">
      {updateAvailable && <UpdateBanner onDismiss={() => setUpdateAvailable(false)} />}
      <nav
        aria-label="Main"
        className="titlebar-drag-region fixed inset-y-0 left-0 z-20 flex w-20 flex-col items-center gap-4 border-r border-border-subtle bg-surface pt-14 pb-4"
      >
        <button
          type="button"
          title="Home"
          onClick={() => void goTo("dashboard")}
          className="titlebar-no-drag mb-4 cursor-pointer transition-transform duration-300 hover:scale-105"
        >
          <img src="/logo-64.png" width={48} height={48} alt="Kelvo" className="h-12 w-12" />
        </button>
        {railItems.map(([key, icon]) => (
          <RailButton
            key={key}
            icon={icon}
            tooltip={VIEW_TITLES[key]}
            isActive={view === key}
            onClick={() => {
              if (key !== view) void goTo(key);
            }}
          />
        ))}
        <div className="flex-1" />
        <RailButton
          icon={Settings}
          tooltip={VIEW_TITLES.settings}
          isActive={view === "settings"}
          onClick={() => {
            if (view !== "settings") void goTo("settings");
          }}
        />
      </nav>
      <main className={cn("ml-20", view !== "hybrid" && "pt-12")}>
        {view === "dashboard" && (
          <DashboardView
            email={email}
            newAccount={newAccount}
            onNavigateToSubdomain={() => setView("subdomain")}
            onAuthError={onAuthError}
            onSessionExpired={(wasWatching) => void sessionExpired(wasWatching)}
          />
        )}
        <Suspense fallback={<ViewLoading />}>
          {view === "subdomain" && <DomainsView onAuthError={onAuthError} />}
          {view === "hybrid" && <VisualEditorView onAuthError={onAuthError} onLeaveGuard={setLeaveGuard} />}
          {view === "settings" && <SettingsView email={email} onLogout={signOut} />}
        </Suspense>
      </main>
    </div>
  );
}
