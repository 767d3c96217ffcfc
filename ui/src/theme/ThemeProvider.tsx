import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import type { ReactNode } from "react";
import {
  DARK_QUERY,
  THEME_KEY,
  parseThemeSetting,
  resolveTheme,
  type ResolvedTheme,
  type ThemeSetting,
} from "./theme";

interface ThemeContextValue {
  theme: ThemeSetting;
  resolvedTheme: ResolvedTheme;
  setTheme: (theme: ThemeSetting) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

function readStored(): string | null {
  try {
    return window.localStorage.getItem(THEME_KEY);
  } catch {
    return null;
  }
}

const systemPrefersDark = () => window.matchMedia(DARK_QUERY).matches;

function applyTheme(resolved: ResolvedTheme) {
  document.documentElement.setAttribute("data-theme", resolved);
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<ThemeSetting>(() => parseThemeSetting(readStored()));
  const [resolvedTheme, setResolved] = useState<ResolvedTheme>(() =>
    resolveTheme(theme, systemPrefersDark()),
  );

  // Replaces whatever the page shell wrote, including a stored text that is no setting.
  useEffect(() => {
    applyTheme(resolvedTheme);
  }, [resolvedTheme]);

  useEffect(() => {
    if (theme !== "system") return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = () => {
      const next = resolveTheme("system", query.matches);
      applyTheme(next);
      setResolved(next);
    };
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [theme]);

  const setTheme = useCallback((next: ThemeSetting) => {
    try {
      window.localStorage.setItem(THEME_KEY, next);
    } catch {
      // A web view without storage still switches for this session.
    }
    const resolved = resolveTheme(next, systemPrefersDark());
    applyTheme(resolved);
    setThemeState(next);
    setResolved(resolved);
  }, []);

  const value = useMemo(() => ({ theme, resolvedTheme, setTheme }), [theme, resolvedTheme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error("useTheme must be used within a ThemeProvider");
  return ctx;
}
