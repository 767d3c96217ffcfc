// The page's framework configuration (the older, object form the hosted pages carry) as the
// stylesheet of the canvas's framework runtime: each theme key that the runtime has a variable
// namespace for, `theme.X` replacing the runtime's defaults and `theme.extend.X` adding to
// them, the keyframes, and a class-based dark mode. Plugins, presets, a prefix and the like have
// no stylesheet form and are left out with a warning.

// Configuration key -> the runtime's namespace, where the names differ; any other key of
// NAMESPACED is the key in kebab case.
const RENAMED: Record<string, string> = {
  animation: "animate",
  aspectRatio: "aspect",
  borderRadius: "radius",
  boxShadow: "shadow",
  colors: "color",
  containers: "container",
  fontFamily: "font",
  fontSize: "text",
  letterSpacing: "tracking",
  lineHeight: "leading",
  maxWidth: "container",
  screens: "breakpoint",
  transitionTimingFunction: "ease",
};

const NAMESPACED = new Set([
  ...Object.keys(RENAMED),
  "accentColor", "backdropBlur", "backdropBrightness", "backdropContrast", "backdropGrayscale",
  "backdropHueRotate", "backdropInvert", "backdropOpacity", "backdropSaturate", "backdropSepia",
  "backgroundColor", "backgroundImage", "blur", "borderColor", "borderWidth", "boxShadowColor",
  "brightness", "caretColor", "columns", "content", "contrast", "cursor", "divideColor",
  "divideWidth", "dropShadow", "fill", "fontWeight", "gradientColorStopPositions", "grayscale",
  "gridAutoColumns", "gridAutoRows", "gridColumn", "gridColumnEnd", "gridColumnStart", "gridRow",
  "gridRowEnd", "gridRowStart", "gridTemplateColumns", "gridTemplateRows", "hueRotate",
  "insetShadow", "invert", "lineClamp", "listStyleImage", "listStyleType", "objectPosition",
  "opacity", "order", "outlineColor", "outlineOffset", "outlineWidth", "perspective",
  "perspectiveOrigin", "placeholderColor", "ringColor", "ringOffsetColor", "ringOffsetWidth",
  "ringWidth", "rotate", "saturate", "scale", "sepia", "skew", "spacing", "stroke", "strokeWidth",
  "textColor", "textDecorationColor", "textDecorationThickness", "textShadow",
  "textUnderlineOffset", "transformOrigin", "transitionDelay", "transitionDuration",
  "transitionProperty", "zIndex",
]);

// Keys whose DEFAULT is the runtime's `--default-…` variable rather than a bare namespace.
const DEFAULT_VARIABLE: Record<string, string> = {
  borderWidth: "border-width",
  outlineWidth: "outline-width",
  ringColor: "ring-color",
  ringWidth: "ring-width",
  transitionDuration: "transition-duration",
  transitionTimingFunction: "transition-timing-function",
};

// Top-level keys with nothing to show in a stylesheet (sources to scan) are passed over quietly.
const QUIET_KEYS = new Set(["theme", "darkMode", "content"]);

const SEGMENT = /^[a-zA-Z0-9_%/.-]+$/;
const kebab = (s: string) => s.replace(/([a-z])([A-Z])/g, (_m, a: string, b: string) => `${a}-${b.toLowerCase()}`);
const isPlain = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
// A value that cannot leave its declaration or the theme block.
const safeValue = (v: string) => !/[;{}<]|\/\*/.test(v);

function variableName(key: string, path: string[]): string | null {
  if (path.length > 0 && path[0] === "DEFAULT" && DEFAULT_VARIABLE[key]) return `default-${DEFAULT_VARIABLE[key]}`;
  if (!path.every((p) => SEGMENT.test(p))) return null;
  const parts = [RENAMED[key] ?? kebab(key), ...path.map((p) => (p.startsWith("-") ? kebab(p) : p).replace(/\./g, "_"))];
  if (parts.length > 1 && parts[parts.length - 1] === "DEFAULT") parts.pop();
  return parts.join("-").replace(/[%/]/g, "\\$&");
}

function fontList(list: unknown[]): string | null {
  if (!list.every((f) => typeof f === "string")) return null;
  return (list as string[]).map((f) => (/\s/.test(f) && !/^["']/.test(f) ? `"${f}"` : f)).join(", ");
}

// [path, value] pairs of one theme key, the way the runtime's own reader of this form flattens
// them: tuples give a value plus `--name--detail` variables, string lists are joined.
function flatten(key: string, value: unknown, path: string[], out: [string[], string][]) {
  if (typeof value === "string" || typeof value === "number") {
    out.push([path, String(value)]);
  } else if (Array.isArray(value)) {
    const [first, second] = value;
    const head = Array.isArray(first) ? fontList(first) : typeof first === "string" || typeof first === "number" ? String(first) : null;
    if (value.length === 2 && head !== null && isPlain(second)) {
      out.push([path, head]);
      for (const [k, v] of Object.entries(second)) flatten(key, v, [...path, `-${k}`], out);
    } else if (key === "fontSize" && value.every((v) => typeof v === "string")) {
      out.push([path, value[0] as string]);
      if (value.length >= 2) out.push([[...path, "-lineHeight"], value[1] as string]);
    } else {
      const list = fontList(value);
      if (list !== null) out.push([path, list]);
    }
  } else if (isPlain(value)) {
    for (const [k, v] of Object.entries(value)) flatten(key, v, [...path, k], out);
  }
}

function variables(key: string, table: unknown, lines: string[]) {
  const pairs: [string[], string][] = [];
  flatten(key, table, [], pairs);
  for (const [path, raw] of pairs) {
    let value = raw.replace(/<alpha-value>/g, "1");
    if (key === "opacity") {
      const n = Number(value);
      if (value.trim() !== "" && n >= 0 && n <= 1) value = `${n * 100}%`;
    }
    const name = variableName(key, path);
    if (name !== null && path.length > 0 && safeValue(value)) lines.push(`  --${name}: ${value};`);
  }
}

function keyframes(table: unknown, lines: string[]) {
  if (!isPlain(table)) return;
  for (const [name, steps] of Object.entries(table)) {
    if (!/^[\w-]+$/.test(name) || !isPlain(steps)) continue;
    const body: string[] = [];
    for (const [at, decls] of Object.entries(steps)) {
      if (!isPlain(decls) || !safeValue(at)) continue;
      const props = Object.entries(decls)
        .filter(([p, v]) => /^-?[a-zA-Z-]+$/.test(p) && (typeof v === "string" || typeof v === "number") && safeValue(String(v)))
        .map(([p, v]) => `${kebab(p)}: ${String(v)};`);
      body.push(`    ${at} { ${props.join(" ")} }`);
    }
    lines.push(`  @keyframes ${name} {`, ...body, "  }");
  }
}

function darkVariant(mode: unknown, warnings: string[]): string | null {
  const where = (sel: string) => `@custom-variant dark (&:where(${sel}, ${sel} *));`;
  if (mode === undefined || mode === "media") return null;
  if (mode === "class" || mode === "selector") return where(".dark");
  if (Array.isArray(mode) && mode.length === 2 && typeof mode[1] === "string" && /^[^;{}<@]+$/.test(mode[1])) {
    if (mode[0] === "class" || mode[0] === "selector") return where(mode[1]);
    if (mode[0] === "variant" && mode[1].includes("&")) return `@custom-variant dark (${mode[1]});`;
  }
  warnings.push(`Page configuration: darkMode ${JSON.stringify(mode)} is not carried into the editor`);
  return null;
}

export interface FrameworkTheme {
  css: string;
  warnings: string[];
}

export function frameworkTheme(config: unknown): FrameworkTheme {
  const warnings: string[] = [];
  if (!isPlain(config)) return { css: "", warnings };
  for (const key of Object.keys(config)) {
    const value = config[key];
    if (Array.isArray(value) && value.length === 0) continue;
    if (!QUIET_KEYS.has(key)) warnings.push(`Page configuration: ${key} is not carried into the editor`);
  }
  const out: string[] = [];
  const dark = darkVariant(config.darkMode, warnings);
  if (dark !== null) out.push(dark);

  const theme = isPlain(config.theme) ? config.theme : {};
  const extend = isPlain(theme.extend) ? theme.extend : {};
  const clears: string[] = [];
  const lines: string[] = [];
  for (const [source, replacing] of [[theme, true], [extend, false]] as const) {
    for (const [key, table] of Object.entries(source)) {
      if (replacing && key === "extend") continue;
      if (key === "keyframes") {
        keyframes(table, lines);
      } else if (NAMESPACED.has(key)) {
        const ns = RENAMED[key] ?? kebab(key);
        // The runtime's own values of a replaced namespace go first, whatever comes after.
        if (replacing && !clears.includes(`  --${ns}-*: initial;`)) clears.push(`  --${ns}-*: initial;`);
        variables(key, table, lines);
      } else {
        warnings.push(`Page configuration: theme${replacing ? "" : ".extend"}.${key} is not carried into the editor`);
      }
    }
  }
  const all = [...clears, ...lines];
  if (all.length) out.push(`@theme {\n${all.join("\n")}\n}`);
  return { css: out.join("\n"), warnings };
}

// The same, with each warning in the console, for the canvas.
export function frameworkThemeCss(config: unknown): string {
  const { css, warnings } = frameworkTheme(config);
  for (const w of warnings) console.warn(w);
  return css;
}
