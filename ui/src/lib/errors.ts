// How a rejection of a command becomes text, and which ones mean the sign-in is gone.

// The error's message when it is an error object, else its string form.
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const AUTH_MARKERS = ["refresh token", "not authenticated", "session expired", "401", "403"];

export function isAuthError(error: unknown): boolean {
  const text = String(error).toLowerCase();
  return AUTH_MARKERS.some((marker) => text.includes(marker));
}
