import { errorMessage } from "../../lib/errors";
import { userMessage } from "../../lib/userMessages";

// Native sign-in failures in the words of the sign-in screen; tested case-sensitively, in order.
const MAPPINGS: ReadonlyArray<readonly [string, string]> = [
  ["Invalid credentials", "Invalid email or password"],
  ["Email already exists", "An account with this email already exists"],
  ["Weak password", "Password is too weak. Use at least 8 characters with mixed case and numbers."],
  ["Network", "Unable to connect to server. Please check your connection."],
];

export type AuthMode = "login" | "signup";

// Any other failure becomes a plain sentence; the native text stays in the console.
export function signInErrorText(error: unknown, mode: AuthMode = "login"): string {
  const text = errorMessage(error);
  const hit = MAPPINGS.find(([marker]) => text.includes(marker));
  return hit ? hit[1] : userMessage(error, mode === "login" ? "sign-in" : "sign-up");
}

// The checks made before anything is sent; null when the form may be submitted.
export function localPasswordError(mode: AuthMode, password: string, confirmation: string): string | null {
  if (mode === "signup" && password !== confirmation) return "Passwords do not match";
  if (password.length < 8) return "Password must be at least 8 characters";
  return null;
}
