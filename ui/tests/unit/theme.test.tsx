import fs from "node:fs";
import path from "node:path";
import { act, render, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { ThemeProvider, useTheme } from "../../src/theme/ThemeProvider";
import { parseThemeSetting, resolveTheme } from "../../src/theme/theme";
import { setSystemDark } from "./fakes";

const themeAttr = () => document.documentElement.getAttribute("data-theme");
const wrapper = ({ children }: { children: ReactNode }) => <ThemeProvider>{children}</ThemeProvider>;

describe("theme resolution", () => {
  it.each([
    [null, false, "system", "light"],
    [null, true, "system", "dark"],
    ["system", true, "system", "dark"],
    ["light", true, "light", "light"],
    ["dark", false, "dark", "dark"],
    ["sepia", true, "system", "dark"],
    ["Dark", false, "system", "light"],
  ] as const)("stored %j with system dark %s -> %s / %s", (stored, systemDark, setting, resolved) => {
    expect(parseThemeSetting(stored)).toBe(setting);
    expect(resolveTheme(parseThemeSetting(stored), systemDark)).toBe(resolved);
  });
});

describe("page shell theme script", () => {
  const html = fs.readFileSync(path.resolve(__dirname, "../../index.html"), "utf8");
  const script = fs.readFileSync(path.resolve(__dirname, "../../public/theme.js"), "utf8");

  it("runs as a file of its own before the interface's module", () => {
    const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)].map((m) => [m[1], m[2]]);
    expect(scripts).toEqual([
      [' src="/theme.js"', ""],
      [' type="module" src="/src/main.tsx"', ""],
    ]);
  });

  it.each([
    [null, false, "light"],
    [null, true, "dark"],
    ["system", true, "dark"],
    ["light", true, "light"],
    ["dark", false, "dark"],
    // Anything else is written as it is; no dark rules apply to it.
    ["sepia", true, "sepia"],
  ])("stored %j with system dark %s paints %j", (stored, systemDark, painted) => {
    if (stored !== null) localStorage.setItem("kelvo-theme", stored);
    setSystemDark(systemDark);
    new Function(script)();
    expect(themeAttr()).toBe(painted);
  });
});

describe("ThemeProvider", () => {
  it("replaces a stored text that is no setting once mounted", () => {
    localStorage.setItem("kelvo-theme", "sepia");
    document.documentElement.setAttribute("data-theme", "sepia");
    setSystemDark(true);
    const { result } = renderHook(() => useTheme(), { wrapper });
    expect(result.current.theme).toBe("system");
    expect(themeAttr()).toBe("dark");
  });

  it("stores the setting and writes the theme at once", () => {
    const { result } = renderHook(() => useTheme(), { wrapper });
    act(() => result.current.setTheme("dark"));
    expect(localStorage.getItem("kelvo-theme")).toBe("dark");
    expect(themeAttr()).toBe("dark");
    expect(result.current.resolvedTheme).toBe("dark");
  });

  it("follows the system preference only while the setting is system", () => {
    const { result } = renderHook(() => useTheme(), { wrapper });
    act(() => setSystemDark(true));
    expect(themeAttr()).toBe("dark");
    expect(result.current.resolvedTheme).toBe("dark");

    act(() => result.current.setTheme("light"));
    act(() => setSystemDark(false));
    act(() => setSystemDark(true));
    expect(themeAttr()).toBe("light");
  });

  it("refuses use outside a provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    function Probe() {
      useTheme();
      return null;
    }
    expect(() => render(<Probe />)).toThrow("useTheme must be used within a ThemeProvider");
  });
});
