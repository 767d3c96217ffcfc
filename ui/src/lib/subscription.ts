// The interface's one request of its own to the service: the account's plan.
import { serviceApiAddress } from "../config";
import { getAccessToken } from "./commands";

export interface Subscription {
  tier?: string;
}

// Answers the reply's data, or null without a token or on any trouble with the request or
// its reply; only a failure to get the token rejects.
export async function fetchSubscription(): Promise<Subscription | null> {
  const token = await getAccessToken();
  if (!token) return null;
  try {
    const response = await fetch(`${serviceApiAddress}/api/subscription/status`, {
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
