import { useCallback, useEffect, useState } from "react";
import type { ComponentType, ReactNode } from "react";
import type { LucideProps } from "lucide-react";
import {
  AlertTriangle,
  CheckCircle2,
  Download,
  ExternalLink,
  Info,
  Loader2,
  LogOut,
  Monitor,
  Moon,
  Palette,
  Sun,
  Terminal,
  User,
} from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { Switch } from "../../components/ui/switch";
import { accountPageOrigin } from "../../config";
import { getAccessToken, getShowDebugLogs, setShowDebugLogs } from "../../lib/commands";
import { appVersion, openUrl } from "../../lib/platform";
import { fetchSubscription } from "../../lib/subscription";
import { checkForUpdate, failureText, meansNoRelease } from "../../lib/updater";
import { userMessage } from "../../lib/userMessages";
import { cn } from "../../lib/utils";
import { useTheme } from "../../theme/ThemeProvider";
import type { ThemeSetting } from "../../theme/theme";

export interface SettingsViewProps {
  email: string | null;
  onLogout: () => Promise<void>;
}

type MessageKind = "info" | "success" | "error";

const LATEST = "You're already on the latest version!";

const MESSAGE_LOOKS: Record<MessageKind, { icon: ComponentType<LucideProps>; className: string }> = {
  success: {
    icon: CheckCircle2,
    className: "bg-green-50 text-green-800 dark:bg-green-900/20 dark:text-green-300",
  },
  error: {
    icon: AlertTriangle,
    className: "bg-red-50 text-red-800 dark:bg-red-900/20 dark:text-red-300",
  },
  info: {
    icon: Download,
    className: "bg-blue-50 text-blue-800 dark:bg-blue-900/20 dark:text-blue-300",
  },
};

const THEMES: ReadonlyArray<readonly [ThemeSetting, string, ComponentType<LucideProps>]> = [
  ["light", "Light", Sun],
  ["system", "System", Monitor],
  ["dark", "Dark", Moon],
];

function SettingsCard({
  icon: Icon,
  title,
  description,
  children,
}: {
  icon: ComponentType<LucideProps>;
  title: string;
  description?: string;
  children: ReactNode;
}) {
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Icon className="h-5 w-5 text-accent" />
          {title}
        </CardTitle>
        {description && <CardDescription>{description}</CardDescription>}
      </CardHeader>
      <CardContent>{children}</CardContent>
    </Card>
  );
}

export function SettingsView({ email, onLogout }: SettingsViewProps) {
  const { theme, resolvedTheme, setTheme } = useTheme();
  const [debug, setDebug] = useState(false);
  const [loadingSettings, setLoadingSettings] = useState(true);
  const [signingOut, setSigningOut] = useState(false);
  const [openingAccount, setOpeningAccount] = useState(false);
  const [tier, setTier] = useState("free");
  const [checking, setChecking] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [messageKind, setMessageKind] = useState<MessageKind>("info");
  const [version, setVersion] = useState<string | null>(null);

  const readPlan = useCallback(() => {
    fetchSubscription()
      .then((data) => {
        if (data) setTier(data.tier ?? "free");
      })
      .catch((e: unknown) => console.error("Failed to fetch subscription:", e));
  }, []);

  useEffect(() => {
    getShowDebugLogs()
      .then(setDebug)
      .catch((e: unknown) => console.error("Failed to fetch settings:", e))
      .finally(() => setLoadingSettings(false));
    readPlan();
    appVersion()
      .then(setVersion)
      .catch((e: unknown) => console.error("Failed to read the version:", e));
    window.addEventListener("focus", readPlan);
    return () => window.removeEventListener("focus", readPlan);
  }, [readPlan]);

  const toggleDebug = async (show: boolean) => {
    try {
      await setShowDebugLogs(show);
      setDebug(show);
    } catch (e) {
      console.error("Failed to save debug logs setting:", e);
    }
  };

  // The account page takes the access token in its address, as the service's website expects.
  const openAccount = async () => {
    setOpeningAccount(true);
    try {
      const token = await getAccessToken();
      if (!token) {
        console.error("No access token available");
        return;
      }
      await openUrl(`${await accountPageOrigin()}/account?token=${encodeURIComponent(token)}`);
    } catch (e) {
      console.error("Failed to open billing page:", e);
    } finally {
      setOpeningAccount(false);
    }
  };

  const signOut = async () => {
    setSigningOut(true);
    try {
      await onLogout();
    } catch (e) {
      console.error("Failed to logout:", e);
    } finally {
      setSigningOut(false);
    }
  };

  const show = (kind: MessageKind, text: string) => {
    setMessageKind(kind);
    setMessage(text);
  };

  const checkUpdates = async () => {
    setChecking(true);
    setMessage(null);
    try {
      const info = await checkForUpdate();
      if (info.available && info.version) {
        show("info", `Update available: version ${info.version}`);
        await info.download();
        show("success", "Update downloaded! The app will restart to complete installation.");
      } else {
        show("success", LATEST);
      }
    } catch (e) {
      const text = failureText(e);
      console.error("Update check failed:", text);
      if (meansNoRelease(text)) show("success", LATEST);
      else show("error", userMessage(e, "check-update"));
    } finally {
      setChecking(false);
    }
  };

  const premium = tier === "premium";
  const MessageIcon = MESSAGE_LOOKS[messageKind].icon;

  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-6 p-8">
      <div>
        <h1 className="font-display text-2xl font-medium text-text-primary">Settings</h1>
        <p className="text-sm text-text-muted">Manage your Kelvo app preferences</p>
      </div>

      <SettingsCard icon={User} title="Account" description="Your account details and subscription">
        <div className="space-y-4">
          <div className="inset flex items-center gap-4 p-4">
            <div className="flex h-12 w-12 shrink-0 items-center justify-center rounded-full bg-gradient-to-br from-accent to-accent-light text-lg font-semibold text-[#3A3020] dark:text-[#1C1B1A]">
              {(email ?? "").charAt(0).toUpperCase()}
            </div>
            <div className="min-w-0">
              <p className="truncate font-medium text-text-primary">{email}</p>
              <div className="flex items-center gap-2">
                <span
                  className={cn(
                    "rounded-full px-2 py-0.5 text-xs font-medium",
                    premium
                      ? "bg-amber-100 text-amber-800 dark:bg-amber-900/30 dark:text-amber-300"
                      : "bg-surface-raised text-text-muted",
                  )}
                >
                  {premium ? "Premium" : "Free"}
                </span>
                <span className="text-xs text-text-muted">
                  {premium ? "Unlimited builds & storage" : "10 builds/month, 200MB storage"}
                </span>
              </div>
            </div>
          </div>
          <div className="grid grid-cols-2 gap-2">
            <Button variant={premium ? "secondary" : "default"} disabled={openingAccount} onClick={openAccount}>
              {openingAccount ? <Loader2 className="h-4 w-4 animate-spin" /> : <ExternalLink className="h-4 w-4" />}
              {premium ? "Manage" : "Upgrade"}
            </Button>
            <Button variant="raised" disabled={signingOut} onClick={signOut}>
              {signingOut ? <Loader2 className="h-4 w-4 animate-spin" /> : <LogOut className="h-4 w-4" />}
              Sign Out
            </Button>
          </div>
        </div>
      </SettingsCard>

      <SettingsCard icon={Palette} title="Appearance" description="Customize the look and feel">
        <p className="mb-2 text-sm font-medium text-text-secondary">Theme</p>
        <div className="grid grid-cols-3 gap-2" role="group" aria-label="Theme">
          {THEMES.map(([value, label, Icon]) => (
            <button
              key={value}
              type="button"
              aria-pressed={theme === value}
              onClick={() => setTheme(value)}
              className={cn(
                "titlebar-no-drag flex cursor-pointer flex-col items-center gap-1 p-4 text-xs font-medium",
                theme === value ? "slab-sm text-accent-text" : "inset-sm text-text-muted hover:text-text-secondary",
              )}
            >
              <Icon className="h-5 w-5" />
              {label}
            </button>
          ))}
        </div>
        {/* The line's room stays when it is empty, so the card keeps its height. */}
        <p className="mt-2 min-h-4 text-xs text-text-muted">
          {theme === "system" && `Currently using ${resolvedTheme} mode based on your system preferences`}
        </p>
      </SettingsCard>

      <SettingsCard icon={Terminal} title="Developer Options" description="Advanced settings for debugging">
        {loadingSettings ? (
          <div className="flex justify-center py-8">
            <Loader2 aria-label="Loading" className="h-8 w-8 animate-spin text-text-muted" />
          </div>
        ) : (
          <div className="flex items-center justify-between gap-4">
            <div>
              <p id="debug-logs-label" className="text-sm font-medium text-text-primary">
                Show Debug Logs
              </p>
              <p className="text-xs text-text-muted">Display debug logs panel on Dashboard</p>
            </div>
            <Switch checked={debug} onChange={toggleDebug} aria-label="Show Debug Logs" />
          </div>
        )}
      </SettingsCard>

      <SettingsCard icon={Info} title="About">
        <div className="space-y-2 text-sm text-text-muted">
          <p>
            <span className="font-bold text-text-primary">Kelvo</span> - Desktop Application
          </p>
          <p>Version {version ?? ""}</p>
          <p>A native desktop application for syncing local folders to your Kelvo-powered website.</p>
        </div>
        {message && (
          <div
            role="status"
            className={cn("mt-4 flex items-center gap-2 rounded-md p-3 text-sm", MESSAGE_LOOKS[messageKind].className)}
          >
            <MessageIcon className="h-4 w-4 shrink-0" />
            <span>{message}</span>
          </div>
        )}
        <Button variant="outline" className="mt-4 w-full" disabled={checking} onClick={checkUpdates}>
          {checking ? <Loader2 className="h-4 w-4 animate-spin" /> : <Download className="h-4 w-4" />}
          {checking ? "Checking..." : "Check for Updates"}
        </Button>
      </SettingsCard>
    </div>
  );
}
