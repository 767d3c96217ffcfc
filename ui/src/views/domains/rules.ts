import { siteDomain } from "../../config";
import { errorMessage } from "../../lib/errors";
import { userMessage, type Action } from "../../lib/userMessages";

export const EXAMPLE_HOST = "www.example.com";

const SUBDOMAIN_PATTERN = /^[a-z0-9]([a-z0-9-]*[a-z0-9])?$/;
const HOST_PATTERN =
  /^(?=.{1,253}$)(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)(?:\.(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?))+$/;

// What the subdomain field keeps of each keystroke or paste.
export function filterSubdomainInput(value: string): string {
  return value.toLowerCase().replace(/[^a-z0-9-]/g, "");
}

// The claim's value, or the reason it is refused before anything is sent.
export function checkSubdomain(input: string): { value: string } | { error: string } {
  const v = input.trim().toLowerCase();
  if (v === "") return { error: "Please enter a subdomain" };
  if (v.length < 3) return { error: "Subdomain must be at least 3 characters" };
  if (v.length > 32) return { error: "Subdomain must be 32 characters or less" };
  if (!SUBDOMAIN_PATTERN.test(v)) {
    return { error: "Subdomain can only contain lowercase letters, numbers, and hyphens (not at start/end)" };
  }
  return { value: v };
}

const dropOneTrailingDot = (v: string) => (v.endsWith(".") ? v.slice(0, -1) : v);

// A typed address or host name reduced to the host name the claim sends.
export function normalizeCustomDomain(input: string): string {
  const v = input.trim().toLowerCase().replace(/\s/g, "");
  if (v === "" || v.startsWith("*.")) return v;
  if (v.includes("://")) {
    try {
      return dropOneTrailingDot(new URL(v).hostname.toLowerCase());
    } catch {
      return v;
    }
  }
  return dropOneTrailingDot(v);
}

export function checkCustomDomain(input: string): { value: string } | { error: string } {
  const v = normalizeCustomDomain(input);
  if (v === "") return { error: "Please enter a custom domain" };
  if (v.startsWith("*.")) return { error: "Wildcard domains are not supported" };
  if (v === siteDomain || v.endsWith(`.${siteDomain}`)) return { error: `Custom domains cannot be on ${siteDomain}` };
  if (!HOST_PATTERN.test(v)) return { error: `Custom domain must be a valid hostname (e.g., ${EXAMPLE_HOST})` };
  return { value: v };
}

// A refused claim in the view's words when the name is taken, else the native text.
// A refusal for a name someone holds reads as the view's own text; any other failure as one
// plain sentence (the service's own message where it sent one).
export function claimErrorText(error: unknown, takenText: string, action: Action): string {
  const text = errorMessage(error);
  return text.includes("already taken") || text.includes("exists") ? takenText : userMessage(error, action);
}

// What "pending" asks of the user, in words.
export function domainStatusText(status: string): string {
  if (status.toLowerCase() === "pending") {
    return "Waiting for your DNS record. Add the CNAME record above at your domain provider; it can take up to a few hours to be seen.";
  }
  return status;
}
