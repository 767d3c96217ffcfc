// The interface's one request of its own to the service: the account's plan.
import { getAccessToken } from "./commands";
import { serviceAddress } from "../config";

export interface Subscription {
  tier?: string;
}

// Answers the reply's data, or null without a token or on any trouble with the request or
// its reply; only a failure to get the token rejects. The token goes to the service the
// user's settings name, never to an address built into the interface.
export async function fetchSubscription(): Promise<Subscription | null> {
  const token = await getAccessToken();
  if (!token) return null;
  try {
    const base = await serviceAddress();
    const response = await fetch(`${base}/api/subscription/status`, {
      method: "GET",
      headers: { Authorization: `Bearer ${token}` },
    });
    const reply: unknown = await response.json();
    if (typeof reply !== "object" || reply === null) return null;
    const { success, data } = reply as { success?: unknown; data?: unknown };
    return success === true && typeof data === "object" && data !== null ? (data as Subscription) : null;
  } catch {
    return null;
  }
}
