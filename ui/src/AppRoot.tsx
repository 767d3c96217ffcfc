import { useCallback, useEffect, useState } from "react";
import type { ComponentType } from "react";
import { Globe, House, LayoutPanelLeft, Loader2, Settings } from "lucide-react";
import type { LucideProps } from "lucide-react";
import { listen } from "./lib/bridge";
import { checkAuth, getSyncStatus, logout, revealFolder, triggerSync } from "./lib/commands";
import { isAuthError } from "./lib/errors";
import { checkForUpdate } from "./lib/updater";
import { cn } from "./lib/utils";
import { AuthScreen } from "./views/auth/AuthScreen";
import { DashboardView } from "./views/dashboard/DashboardView";
import { DomainsView } from "./views/domains/DomainsView";
import { SettingsView } from "./views/settings/SettingsView";
import { UpdateBanner } from "./views/UpdateBanner";
import { VisualEditorView } from "./views/VisualEditorView";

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
          ? "text-accent bg-surface shadow-[inset_3px_3px_6px_#BEBEC5,inset_-3px_-3px_6px_#FFFFFF] " +
              "dark:bg-surface-panel dark:shadow-[inset_0_2px_6px_rgba(0,0,0,0.6)]"
          : "text-text-muted bg-surface shadow-[3px_3px_6px_#BEBEC5,-3px_-3px_6px_#FFFFFF] hover:-translate-y-0.5 hover:text-accent active:translate-y-0 " +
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

export function AppRoot() {
  const [checking, setChecking] = useState(true);
  const [signedIn, setSignedIn] = useState(false);
  const [email, setEmail] = useState<string | null>(null);
  const [view, setView] = useState<ViewKey>("dashboard");
  const [updateAvailable, setUpdateAvailable] = useState(false);

  useEffect(() => {
    checkAuth()
      .then((auth) => {
        if (auth) {
          setSignedIn(true);
          setEmail(auth.email);
        }
      })
      .catch((e: unknown) => console.error("Auth check failed:", e))
      .finally(() => setChecking(false));
    checkForUpdate()
      .then((info) => {
        if (info.available) setUpdateAvailable(true);
      })
      .catch((e: unknown) => console.error("Update check failed:", e));
  }, []);

  useEffect(() => {
    const stops = [
      listen("tray-sync-now", () => {
        console.log("Sync requested from tray");
        triggerSync().catch((e: unknown) => console.error("Sync from tray failed:", e));
      }),
      listen("tray-reveal-folder", () => {
        console.log("Reveal folder requested from tray");
        getSyncStatus()
          .then((status) => (status.folder_path ? revealFolder(status.folder_path) : null))
          .catch((e: unknown) => console.error("Reveal folder from tray failed:", e));
      }),
      listen("tray-open-settings", () => {
        console.log("Opening settings from tray");
        setView("settings");
      }),
      listen("tray-check-update", () => {
        console.log("Check update requested from tray");
        checkForUpdate()
          .then((info) => {
            if (info.available) setUpdateAvailable(true);
          })
          .catch((e: unknown) => console.error("Update check from tray failed:", e));
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  const signOut = useCallback(async () => {
    try {
      await logout();
    } catch (e) {
      console.error("Logout failed:", e);
    }
    setSignedIn(false);
    setEmail(null);
    setView("dashboard");
  }, []);

  const onAuthError = useCallback(
    (error: unknown) => {
      if (!isAuthError(error)) return;
      console.warn("Auth error detected, forcing re-login:", error);
      void signOut();
    },
    [signOut],
  );

  if (checking) return <StartScreen />;

  if (!signedIn) {
    return (
      <AuthScreen
        onAuthenticated={(signedInEmail) => {
          setEmail(signedInEmail);
          setSignedIn(true);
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
          onClick={() => setView("dashboard")}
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
            onClick={() => setView(key)}
          />
        ))}
        <div className="flex-1" />
        <RailButton
          icon={Settings}
          tooltip={VIEW_TITLES.settings}
          isActive={view === "settings"}
          onClick={() => setView("settings")}
        />
      </nav>
      <main className={cn("ml-20", view !== "hybrid" && "pt-12")}>
        {view === "dashboard" && (
          <DashboardView email={email} onNavigateToSubdomain={() => setView("subdomain")} onAuthError={onAuthError} />
        )}
        {view === "subdomain" && <DomainsView onAuthError={onAuthError} />}
        {view === "hybrid" && <VisualEditorView onAuthError={onAuthError} />}
        {view === "settings" && <SettingsView email={email} onLogout={signOut} />}
      </main>
    </div>
  );
}
