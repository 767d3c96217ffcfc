import { siteDomain } from "../../config";
import type { SyncStatus } from "../../lib/commands";

export type LogLevel = "info" | "warn" | "error" | "debug";

export interface LogEntry {
  timestamp: Date;
  level: LogLevel;
  message: string;
}

export const LOG_LIMIT = 100;

// Keeps the newest entries so the list never holds more than LOG_LIMIT.
export function appendLog(logs: readonly LogEntry[], entry: LogEntry): LogEntry[] {
  return [...logs.slice(-(LOG_LIMIT - 1)), entry];
}

export function statusLine(status: Pick<SyncStatus, "is_syncing" | "is_watching" | "pending_files">): string {
  if (status.is_syncing) {
    const n = status.pending_files;
    return `Syncing ${n} file${n === 1 ? "" : "s"}...`;
  }
  return status.is_watching ? "Watching for changes" : "Sync paused";
}

// The files the service refused for good: how many, and what brings them back (their next
// change, or the tray's Sync Now, which tries them again). None when every file could be
// sent (a status from an older native side has no count).
export function refusedText(refused: number | undefined): string | null {
  if (!refused || refused <= 0) return null;
  return refused === 1
    ? "1 file could not be sent: the service refused it. It is sent again once you change it or choose Sync Now in the tray menu."
    : `${refused} files could not be sent: the service refused them. They are sent again once you change them or choose Sync Now in the tray menu.`;
}

// lastSync in Unix seconds; a moment in the future counts as just now.
export function lastSyncText(
  lastSync: number | null,
  nowMs: number,
  formatDate: (d: Date) => string = (d) => d.toLocaleDateString(),
): string {
  if (!lastSync) return "Never synced";
  const minutes = Math.floor((nowMs - lastSync * 1000) / 60000);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  return formatDate(new Date(lastSync * 1000));
}

// The user's home folder shown as "~"; compared component by component.
export function shortenPath(path: string, home: string | null): string {
  if (!home) return path;
  const base = home.replace(/\/+$/, "");
  if (base === "") return path;
  if (path === base) return "~";
  return path.startsWith(`${base}/`) ? `~${path.slice(base.length)}` : path;
}

export interface SiteDomainRecord {
  domain: string;
  url: string | null;
  status?: string | null;
}

// A custom domain still waiting for its DNS record does not answer yet: while the subdomain
// works, that is the address to offer.
export function isPendingDomain(custom: Pick<SiteDomainRecord, "status"> | null): boolean {
  return (custom?.status ?? "").toLowerCase() === "pending";
}

export function siteAddress(custom: SiteDomainRecord | null, subdomain: string | null): string | null {
  const usable = custom && !(isPendingDomain(custom) && subdomain) ? custom : null;
  if (usable?.url) return usable.url;
  if (usable?.domain) return `https://${usable.domain}`;
  if (subdomain) return `https://${subdomain}.${siteDomain}`;
  return null;
}

export function publishedText(published: number, deleted: number): string {
  const files = `${published} file${published === 1 ? "" : "s"}`;
  return deleted > 0 ? `Site published: ${files}, ${deleted} removed.` : `Site published: ${files}.`;
}
