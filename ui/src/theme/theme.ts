export type ThemeSetting = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const THEME_KEY = "kelvo-theme";
export const DARK_QUERY = "(prefers-color-scheme: dark)";

// A stored text other than the three settings counts as "system".
export function parseThemeSetting(stored: string | null): ThemeSetting {
  return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
}

export function resolveTheme(setting: ThemeSetting, systemPrefersDark: boolean): ResolvedTheme {
  if (setting === "system") return systemPrefersDark ? "dark" : "light";
  return setting;
}
