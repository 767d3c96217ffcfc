// Every failure the interface shows, as one sentence a user can act on. The native side
// answers a command error's display text ("Server error: Request failed: 409 Conflict - {…}",
// "Network error: …", "Internal error: …"); those texts stay in the console and the debug log,
// and only the sentence reaches the screen.
import { errorMessage } from "./errors";

// What the user was doing, so a sentence can say what did not happen.
export type Action =
  | "sign-in"
  | "sign-up"
  | "publish"
  | "sync"
  | "choose-folder"
  | "start-sync"
  | "stop-sync"
  | "open-folder"
  | "claim-subdomain"
  | "connect-domain"
  | "check-update"
  | "install-update"
  | "open-page"
  | "open-file"
  | "save-page";

const FAILED: Record<Action, string> = {
  "sign-in": "Could not sign in",
  "sign-up": "Could not create the account",
  publish: "Could not publish your site",
  sync: "Could not sync your folder",
  "choose-folder": "Could not use that folder",
  "start-sync": "Could not start syncing",
  "stop-sync": "Could not stop syncing",
  "open-folder": "Could not open the folder",
  "claim-subdomain": "Could not claim the subdomain",
  "connect-domain": "Could not connect the domain",
  "check-update": "Could not check for updates",
  "install-update": "Could not install the update",
  "open-page": "Could not open the page",
  "open-file": "Could not open the file",
  "save-page": "Could not save your changes",
};

const STATUS_REASONS: ReadonlyArray<readonly [number, string]> = [
  [400, "the service did not accept the request"],
  [401, "your session has ended. Sign in again"],
  [403, "your account is not allowed to do that"],
  [404, "the service does not know it"],
  [408, "the service took too long to answer. Try again"],
  [409, "it conflicts with something that already exists"],
  [413, "it is larger than the service accepts"],
  [429, "the service is busy. Wait a minute and try again"],
];

// The message a service reply carries in its JSON body ("message" before "error"), if any.
function serviceMessage(text: string): string | null {
  const start = text.indexOf("{");
  if (start < 0) return null;
  try {
    const body: unknown = JSON.parse(text.slice(start));
    if (typeof body !== "object" || body === null) return null;
    const record = body as Record<string, unknown>;
    for (const key of ["message", "error"]) {
      const value = record[key];
      // A bare code such as "password_rule" says nothing to a person.
      if (typeof value === "string" && /\s/.test(value.trim())) return value.trim();
    }
  } catch {
    return null;
  }
  return null;
}

// The HTTP status inside "… 409 Conflict …", if the text names one. Only a status with its
// reason counts: a port or a size with the same digits ("127.0.0.1:40455") is not one.
export function statusOf(text: string): number | null {
  const hit = /\b([1-5]\d\d) [A-Z][A-Za-z -]*/.exec(text);
  return hit ? Number(hit[1]) : null;
}

function sentence(text: string): string {
  const trimmed = text.trim();
  const capital = trimmed.charAt(0).toUpperCase() + trimmed.slice(1);
  return /[.!?]$/.test(capital) ? capital : `${capital}.`;
}

// The reason part of the sentence, from the native text.
export function reasonOf(raw: string): string {
  const text = raw.trim();
  const lower = text.toLowerCase();
  if (lower.startsWith("not authenticated") || lower.startsWith("session expired")) {
    return "your session has ended. Sign in again";
  }
  if (lower.startsWith("no folder selected")) return "no site folder is chosen yet. Choose one on the Dashboard";
  if (lower.startsWith("network error") || /failed to connect|could not resolve|timed out|connection/.test(lower)) {
    return "Kelvo cannot reach the service. Check your internet connection and try again";
  }
  if (/stream did not contain valid utf-8|not valid utf-8/.test(lower)) {
    return "the file is not text, so it cannot be edited here";
  }
  // The chosen folder itself went away since it was picked: retrying cannot help, choosing can.
  if (/folder does not exist/.test(lower)) {
    return "the site folder is no longer there (moved, renamed or on a drive that is not connected). Choose it again on the Dashboard";
  }
  if (/file not found|no such file/.test(lower)) return "the file is no longer in your site folder";
  if (/path traversal|outside the folder/.test(lower)) return "the file lies outside your site folder";
  if (/update signature check failed/.test(lower)) {
    return "the downloaded update failed its signature check, so nothing was installed";
  }
  if (/already being installed/.test(lower)) return "an update is already being installed";
  const fromService = serviceMessage(text);
  if (fromService) return fromService.replace(/[.!?]$/, "");
  const status = statusOf(text);
  if (status !== null) {
    if (status >= 500) return "the service has a problem right now. Try again in a few minutes";
    const known = STATUS_REASONS.find(([code]) => code === status);
    if (known) return known[1];
  }
  if (lower.startsWith("internal error") || lower.startsWith("command ")) {
    return "something went wrong inside Kelvo. Try again; if it keeps happening, restart Kelvo";
  }
  if (lower.startsWith("sync failed")) return "some files could not be sent. Kelvo will try again";
  if (lower.startsWith("release manifest") || lower.startsWith("update download failed")) {
    return "the update server did not answer properly. Try again later";
  }
  // A text from the service itself ("Server error: Account locked") is already words.
  const bare = text.replace(/^(server error|sync failed|request failed):\s*/i, "");
  return bare.length > 0 && bare.length <= 160 && !/[{}<>]/.test(bare)
    ? bare.replace(/[.!?]$/, "")
    : "something went wrong. Try again";
}

// Native texts that already say everything to a person; shown as they are.
const PLAIN: ReadonlyArray<RegExp> = [/^This build cannot check for updates/];

// userMessage() - "Could not publish your site: Kelvo cannot reach the service. Check …."
export function userMessage(error: unknown, action: Action): string {
  const text = errorMessage(error);
  if (PLAIN.some((plain) => plain.test(text))) return sentence(text);
  return sentence(`${FAILED[action]}: ${reasonOf(text)}`);
}

// A sync that ended with files still waiting to be sent.
export function unsentFilesMessage(count: number): string {
  const files = count === 1 ? "1 file was not sent" : `${count} files were not sent`;
  const next = count === 1 ? "it is sent" : "they are sent";
  return `${FAILED.sync}: ${files}. Check your internet connection; ${next} with the next sync.`;
}

// True when the failure is a file the editor cannot show as text.
export function isBinaryFileError(error: unknown): boolean {
  return /stream did not contain valid utf-8|not valid utf-8/i.test(errorMessage(error));
}
