import { useCallback, useEffect, useRef, useState } from "react";
import {
  Clock,
  ExternalLink,
  Folder,
  FolderSearch,
  Loader2,
  Pause,
  Play,
  TriangleAlert,
  Upload,
} from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card } from "../../components/ui/card";
import { useToast } from "../../components/ui/toast";
import {
  checkAuth,
  getCustomDomain,
  getShowDebugLogs,
  getSubdomain,
  getSyncStatus,
  publishSite,
  revealFolder,
  selectFolder,
  startWatch,
  stopWatch,
  type SyncStatus,
} from "../../lib/commands";
import { homeDir, pickFolder } from "../../lib/platform";
import { userMessage } from "../../lib/userMessages";
import { cn } from "../../lib/utils";
import { DebugLogPanel } from "./DebugLogPanel";
import {
  appendLog,
  lastSyncText,
  publishedText,
  refusedText,
  shortenPath,
  siteAddress,
  statusLine,
  type LogEntry,
  type LogLevel,
  type SiteDomainRecord,
} from "./rules";

export const POLL_INTERVAL_MS = 2000;

export interface DashboardViewProps {
  email: string | null;
  // Signed up in this run of the app: greeted as new, not "back".
  newAccount?: boolean;
  onNavigateToSubdomain: () => void;
  onAuthError: (error: unknown) => void;
  // The credentials went away while the view showed (the session expired on the service);
  // told whether the watch run was on.
  onSessionExpired?: (wasWatching: boolean) => void;
}

export function DashboardView({
  email,
  newAccount = false,
  onNavigateToSubdomain,
  onAuthError,
  onSessionExpired,
}: DashboardViewProps) {
  const toast = useToast();
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [subdomain, setSubdomain] = useState<string | null>(null);
  const [customDomain, setCustomDomain] = useState<SiteDomainRecord | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [toggling, setToggling] = useState(false);
  const [publishing, setPublishing] = useState(false);
  const [showLogs, setShowLogs] = useState(false);
  const [logs, setLogs] = useState<LogEntry[]>([]);
  const [home, setHome] = useState<string | null>(null);

  // The poll outlives renders; it reads the latest handler through this.
  const authErrorRef = useRef(onAuthError);
  authErrorRef.current = onAuthError;
  const expiredRef = useRef(onSessionExpired);
  expiredRef.current = onSessionExpired;
  const statusRef = useRef<SyncStatus | null>(null);

  const addLog = useCallback((level: LogLevel, message: string) => {
    setLogs((prev) => appendLog(prev, { timestamp: new Date(), level, message }));
  }, []);

  const refresh = useCallback(async () => {
    try {
      const [nextStatus, nextSubdomain, nextDomain, auth] = await Promise.all([
        getSyncStatus(),
        getSubdomain(),
        getCustomDomain(),
        checkAuth(),
      ]);
      if (auth === null && expiredRef.current) {
        expiredRef.current(Boolean(statusRef.current?.is_watching || nextStatus.is_watching));
        return;
      }
      statusRef.current = nextStatus;
      setStatus(nextStatus);
      setSubdomain(nextSubdomain);
      setCustomDomain(
        nextDomain?.domain
          ? { domain: nextDomain.domain, url: nextDomain.url ?? null, status: nextDomain.status ?? null }
          : null,
      );
    } catch (e) {
      addLog("error", `Failed to fetch status: ${e}`);
      authErrorRef.current(e);
    }
  }, [addLog]);

  useEffect(() => {
    getShowDebugLogs()
      .then(setShowLogs)
      .catch((e: unknown) => console.error("Failed to fetch debug logs setting:", e));
    // Without the home folder, paths are shown as they are.
    homeDir()
      .then(setHome)
      .catch((e: unknown) => console.warn("Home folder unknown:", e));
    void refresh();
    const timer = window.setInterval(() => void refresh(), POLL_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, [refresh]);

  const chooseFolder = async () => {
    setChoosing(true);
    try {
      const path = await pickFolder("Select your site folder");
      if (path) {
        await selectFolder(path);
        addLog("info", `Folder selected: ${path}`);
        await refresh();
      }
    } catch (e) {
      addLog("error", `Failed to select folder: ${e}`);
      toast.error(userMessage(e, "choose-folder"));
    } finally {
      setChoosing(false);
    }
  };

  const toggleWatch = async () => {
    setToggling(true);
    const stopping = Boolean(status?.is_watching);
    try {
      if (stopping) {
        await stopWatch();
        addLog("info", "Sync stopped");
      } else {
        await startWatch();
        addLog("info", "Sync started");
      }
      await refresh();
    } catch (e) {
      addLog("error", `Failed to toggle watch: ${e}`);
      toast.error(userMessage(e, stopping ? "stop-sync" : "start-sync"));
    } finally {
      setToggling(false);
    }
  };

  const openFolder = async (path: string) => {
    try {
      await revealFolder(path);
    } catch (e) {
      addLog("error", `Failed to reveal folder: ${e}`);
      toast.error(userMessage(e, "open-folder"));
    }
  };

  const publish = async () => {
    setPublishing(true);
    try {
      const result = await publishSite();
      addLog("info", `Publish completed: ${result.files_published} files (deleted ${result.files_deleted})`);
      toast.success(publishedText(result.files_published, result.files_deleted));
      await refresh();
    } catch (e) {
      addLog("error", `Failed to publish: ${e}`);
      toast.error(userMessage(e, "publish"));
      authErrorRef.current(e);
    } finally {
      setPublishing(false);
    }
  };

  const address = siteAddress(customDomain, subdomain);
  const folder = status?.folder_path ?? null;
  const refused = refusedText(status?.refused_files);

  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-8 p-8">
      <header className="text-center">
        <h1 className="font-display text-3xl font-medium text-text-primary">
          {newAccount ? "Welcome to Kelvo" : "Welcome back"}
        </h1>
        <p className="text-sm text-text-muted">{email}</p>
      </header>

      <div className="flex justify-center">
        {address ? (
          <a
            href={address}
            target="_blank"
            rel="noopener noreferrer"
            className="titlebar-no-drag inline-flex items-center gap-2 text-accent-text hover:underline dark:hover:text-accent-light dark:hover:no-underline"
          >
            <ExternalLink className="h-4 w-4" />
            <span className="font-mono text-sm">{address}</span>
          </a>
        ) : (
          <button
            type="button"
            onClick={onNavigateToSubdomain}
            className="titlebar-no-drag cursor-pointer text-sm text-text-muted hover:text-accent-text"
          >
            Claim your subdomain or connect a custom domain to publish your site
          </button>
        )}
      </div>

      <Card className="flex flex-col gap-6 p-8">
        {status && folder ? (
          <>
            <div className="space-y-2">
              <p className="text-xs font-medium uppercase tracking-wider text-text-muted">Syncing Folder</p>
              <div className="flex items-center gap-2">
                <div className="inset-sm min-w-0 flex-1 px-3 py-2">
                  <p className="truncate font-mono text-sm text-text-secondary" title={folder}>
                    {shortenPath(folder, home)}
                  </p>
                </div>
                <Button
                  variant="ghost"
                  size="icon"
                  title="Change Folder"
                  aria-label="Change Folder"
                  disabled={choosing}
                  onClick={chooseFolder}
                >
                  {choosing ? <Loader2 className="h-4 w-4 animate-spin" /> : <Folder className="h-4 w-4" />}
                </Button>
              </div>
            </div>

            <div className="flex items-center justify-between border-y border-border-subtle py-4">
              <div className="flex items-center gap-2">
                <span
                  data-testid="status-dot"
                  className={cn(
                    "h-3 w-3 rounded-full",
                    status.is_syncing ? "animate-pulse bg-warning" : status.is_watching ? "bg-success" : "bg-text-muted",
                  )}
                />
                <span className="text-sm font-medium text-text-primary">{statusLine(status)}</span>
              </div>
              <div className="flex items-center gap-2 text-sm text-text-muted">
                <Clock className="h-4 w-4" />
                <span>{lastSyncText(status.last_sync, Date.now())}</span>
              </div>
            </div>

            {refused && (
              <p
                role="status"
                title="The application log names each file and the service's reason."
                className="-mt-3 flex items-start gap-2 text-sm text-warning"
              >
                <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" />
                <span>{refused}</span>
              </p>
            )}

            <div className="grid grid-cols-3 gap-3">
              <Button variant="raised" onClick={() => void openFolder(folder)}>
                <FolderSearch className="h-4 w-4" />
                Open Folder
              </Button>
              {status.is_watching ? (
                <Button variant="raised" disabled={toggling} onClick={toggleWatch}>
                  {toggling ? <Loader2 className="h-4 w-4 animate-spin" /> : <Pause className="h-4 w-4" />}
                  Stop Sync
                </Button>
              ) : (
                <Button variant="raised" disabled={toggling} onClick={toggleWatch}>
                  {toggling ? <Loader2 className="h-4 w-4 animate-spin" /> : <Play className="h-4 w-4" />}
                  Start Sync
                </Button>
              )}
              <Button
                disabled={publishing || status.is_syncing}
                title={status.is_syncing && !publishing ? "Publish waits until the sync finishes" : undefined}
                onClick={publish}
              >
                {publishing ? (
                  <Loader2 className="h-4 w-4 animate-spin" />
                ) : (
                  <Upload className="h-4 w-4" />
                )}
                {publishing ? "Publishing..." : "Publish"}
              </Button>
            </div>
          </>
        ) : (
          <div className="flex flex-col items-center gap-4 text-center">
            <div className="slab flex h-16 w-16 items-center justify-center rounded-[24px]">
              <Folder className="h-8 w-8 text-accent" />
            </div>
            <h2 className="font-display text-xl text-text-primary">Select your site folder</h2>
            <p className="max-w-sm text-sm text-text-muted">
              Choose a folder to sync with your Kelvo site. Any changes you make will automatically appear online.
            </p>
            <Button disabled={choosing} onClick={chooseFolder}>
              {choosing ? <Loader2 className="h-4 w-4 animate-spin" /> : <Folder className="h-4 w-4" />}
              Choose Folder
            </Button>
          </div>
        )}
      </Card>

      {showLogs && <DebugLogPanel logs={logs} onClear={() => setLogs([])} />}
    </div>
  );
}
