// What the canvas needs besides the page, all from the application's own assets: the CSS
// framework's browser runtime, the bundled font families, and the page's framework
// configuration evaluated away from the bridge.
import tailwindRuntimeUrl from "@tailwindcss/browser?url";
import inter400 from "@fontsource/inter/latin-400.css?inline";
import inter500 from "@fontsource/inter/latin-500.css?inline";
import inter600 from "@fontsource/inter/latin-600.css?inline";
import inter700 from "@fontsource/inter/latin-700.css?inline";
import dmSans from "@fontsource-variable/dm-sans/index.css?inline";
import jetbrainsMono from "@fontsource-variable/jetbrains-mono/index.css?inline";
import cormorant from "@fontsource-variable/cormorant-garamond/index.css?inline";

export const FRAMEWORK_RUNTIME_URL = tailwindRuntimeUrl;

// The variable packages name their families "<Name> Variable"; pages ask for "<Name>".
const FONTS: Record<string, string> = {
  Inter: [inter400, inter500, inter600, inter700].join("\n"),
  "DM Sans": dmSans.replace(/DM Sans Variable/g, "DM Sans"),
  "JetBrains Mono": jetbrainsMono.replace(/JetBrains Mono Variable/g, "JetBrains Mono"),
  "Cormorant Garamond": cormorant.replace(/Cormorant Garamond Variable/g, "Cormorant Garamond"),
};

export function bundledFontCss(family: string): string | null {
  return FONTS[family] ?? null;
}

// Runs the page's `tailwind.config = ...` assignment in a sandboxed frame of its own opaque
// origin (no bridge, no parent access, no network by its policy) and answers the object.
export function evaluateFrameworkConfig(script: string, timeoutMs = 2000): Promise<unknown> {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.setAttribute("aria-hidden", "true");
    frame.style.display = "none";
    const token = Math.random().toString(36).slice(2);
    const finish = (value: unknown) => {
      clearTimeout(timer);
      window.removeEventListener("message", onMessage);
      frame.remove();
      resolve(value);
    };
    const onMessage = (e: MessageEvent) => {
      if (e.source !== frame.contentWindow) return;
      const data = e.data as { token?: string; config?: string } | null;
      if (!data || data.token !== token) return;
      try {
        finish(typeof data.config === "string" ? JSON.parse(data.config) : null);
      } catch {
        finish(null);
      }
    };
    const timer = setTimeout(() => finish(null), timeoutMs);
    window.addEventListener("message", onMessage);
    const safe = script.replace(/<\/script/gi, "<\\/script");
    frame.srcdoc =
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'">` +
      `<script>var tailwind = {};</script><script>${safe}</script>` +
      `<script>var c = null; try { c = JSON.stringify(tailwind.config); } catch (e) {}` +
      ` parent.postMessage({ token: ${JSON.stringify(token)}, config: c }, "*");</script>`;
    document.body.appendChild(frame);
  });
}

function cssValue(value: unknown): string | null {
  if (typeof value === "string" || typeof value === "number") return String(value);
  if (Array.isArray(value)) return value.map((v) => (/[\s]/.test(String(v)) ? `"${String(v)}"` : String(v))).join(", ");
  return null;
}

function themeVariables(prefix: string, table: unknown, out: string[]) {
  if (typeof table !== "object" || table === null) return;
  for (const [key, value] of Object.entries(table)) {
    const name = key === "DEFAULT" ? prefix : `${prefix}-${key}`;
    if (typeof value === "object" && value !== null && !Array.isArray(value)) themeVariables(name, value, out);
    else {
      const v = cssValue(value);
      if (v !== null && /^[\w-]+$/.test(name) && !/[;{}<]/.test(v)) out.push(`  --${name}: ${v};`);
    }
  }
}

const THEME_KEYS: Record<string, string> = {
  colors: "color",
  fontFamily: "font",
  spacing: "spacing",
  borderRadius: "radius",
  fontSize: "text",
  screens: "breakpoint",
};

// The configuration object as the runtime's theme: colours, families, spacing, radii, sizes
// and breakpoints of `theme` and `theme.extend`.
export function frameworkThemeCss(config: unknown): string {
  const theme = (config as { theme?: Record<string, unknown> } | null)?.theme;
  if (!theme) return "";
  const out: string[] = [];
  for (const source of [theme, theme.extend as Record<string, unknown> | undefined]) {
    if (!source) continue;
    for (const [key, prefix] of Object.entries(THEME_KEYS)) themeVariables(prefix, source[key], out);
  }
  return out.length ? `@theme {\n${out.join("\n")}\n}` : "";
}
