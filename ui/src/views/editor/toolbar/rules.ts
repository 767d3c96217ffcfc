// The toolbar's pure rules: colours, numbers, element kinds, font labels, grids, frames, links.
import { formatHex, parse as parseColour } from "culori";
import { tagOf, type ModelComponent, type StyleMap } from "../../../canvas/model";

export type ComponentKind = "text" | "image" | "container" | "other";

const TEXT_TAGS = new Set(["p", "span", "h1", "h2", "h3", "h4", "h5", "h6"]);
const CONTAINER_TAGS = new Set(["div", "section", "main", "article"]);

export function componentKind(type: string, tagName: string): ComponentKind {
  const tag = tagName.toLowerCase();
  if (type === "text" || TEXT_TAGS.has(tag)) return "text";
  if (type === "image" || tag === "img") return "image";
  if (type === "wrapper" || CONTAINER_TAGS.has(tag)) return "container";
  return "other";
}

export interface ComputedStyleState {
  fontWeight: string;
  fontStyle: string;
  color: string;
  fontFamily: string;
  fontSize: string;
  textAlign: string;
  display: string;
  flexDirection: string;
  justifyContent: string;
  alignItems: string;
  gap: string;
}

export const DEFAULT_COMPUTED_STYLE: ComputedStyleState = {
  fontWeight: "400",
  fontStyle: "normal",
  color: "#000000",
  fontFamily: "sans-serif",
  fontSize: "16px",
  textAlign: "left",
  display: "block",
  flexDirection: "column",
  justifyContent: "flex-start",
  alignItems: "stretch",
  gap: "0px",
};

export const BREAKPOINTS = [
  { key: "base", label: "All", prefix: "" },
  { key: "sm", label: "SM", prefix: "sm:" },
  { key: "md", label: "MD", prefix: "md:" },
  { key: "lg", label: "LG", prefix: "lg:" },
  { key: "xl", label: "XL", prefix: "xl:" },
  { key: "2xl", label: "2XL", prefix: "2xl:" },
] as const;
export type Breakpoint = (typeof BREAKPOINTS)[number]["key"];

export interface GridSettings {
  isGrid: boolean;
  cols: Record<Breakpoint, number>;
  gap: Record<Breakpoint, string>;
}

const perBreakpoint = <T,>(value: T) =>
  Object.fromEntries(BREAKPOINTS.map((b) => [b.key, value])) as Record<Breakpoint, T>;

export const defaultGridSettings = (): GridSettings => ({
  isGrid: false,
  cols: perBreakpoint(1),
  gap: perBreakpoint("gap-4"),
});

export interface ImageSettings {
  zoom: number;
  x: number;
  y: number;
  fit: "cover" | "contain";
  hasFrame: boolean;
}

export const DEFAULT_IMAGE_SETTINGS: ImageSettings = { zoom: 1, x: 0, y: 0, fit: "cover", hasFrame: false };

export interface LinkSettings {
  href: string;
  isLink: boolean;
}

export const NO_LINK: LinkSettings = { href: "", isLink: false };

export interface PageOption {
  value: string;
  label: string;
}

// ---- colours

export function normalizeHex(value: string): string {
  if (value === "") return "#000000";
  if (value.startsWith("#")) return value.slice(0, 7).toLowerCase();
  // The page's framework writes its palette in these spaces, and the computed style keeps
  // them: their digits are not red, green and blue. color() in any space but sRGB is black.
  const text = value.trim();
  if (/^(oklch|oklab|color)\(/i.test(text)) {
    const colour = /^color\(/i.test(text) && !/^color\(\s*srgb\s/i.test(text) ? undefined : parseColour(text);
    return colour ? formatHex(colour) : "#000000";
  }
  const runs = value.match(/\d+/g) ?? [];
  if (runs.length < 3) return "#000000";
  return "#" + runs.slice(0, 3).map((r) => Number(r).toString(16).padStart(2, "0")).join("");
}

export interface Hsv {
  h: number;
  s: number;
  v: number;
}

export function hexToHsv(hex: string): Hsv {
  const n = normalizeHex(hex);
  const channel = (i: number) => (parseInt(n.slice(i, i + 2), 16) || 0) / 255;
  const r = channel(1);
  const g = channel(3);
  const b = channel(5);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  let h = 0;
  if (d !== 0) {
    if (max === r) h = ((g - b) / d) % 6;
    else if (max === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h *= 60;
    if (h < 0) h += 360;
  }
  return { h, s: max === 0 ? 0 : (d / max) * 100, v: max * 100 };
}

export function hsvToHex({ h, s, v }: Hsv): string {
  const sv = s / 100;
  const vv = v / 100;
  const c = vv * sv;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const m = vv - c;
  const sector = Math.floor(h / 60) % 6;
  const [r, g, b] = [
    [c, x, 0],
    [x, c, 0],
    [0, c, x],
    [0, x, c],
    [x, 0, c],
    [c, 0, x],
  ][sector < 0 ? 0 : sector]!;
  const hex = (ch: number) => Math.round((ch + m) * 255).toString(16).padStart(2, "0");
  return "#" + hex(r!) + hex(g!) + hex(b!);
}

export const isFullHex = (text: string) => /^#[0-9a-fA-F]{6}$/.test(text);

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// ---- numbers

export function numberOrDefault(value: unknown, fallback: number): number {
  if (value === undefined || value === null || value === "") return fallback;
  if (typeof value === "number") return value;
  const n = Number.parseFloat(String(value).replace("%", ""));
  return Number.isFinite(n) ? n : fallback;
}

// The leading decimal integer of a style value such as "12.7px" (12), or none.
export function leadingInteger(value: string): number | undefined {
  const m = /^\s*(-?\d+)/.exec(value);
  return m ? Number(m[1]) : undefined;
}

export function fontSizeNumber(fontSize: string): number {
  const n = leadingInteger(fontSize);
  return n === undefined || n === 0 ? 16 : n;
}

export const zoomPercent = (zoom: number) => Math.round((zoom || 1) * 100);

export const zoomStyleValue = (sliderValue: number) => (sliderValue / 100).toFixed(2);

// ---- fonts

// The first family of a font-family value: quotes removed, up to the first comma, trimmed.
export function firstFamily(fontFamily: string): string {
  return fontFamily.split(",")[0]!.replace(/["']/g, "").trim();
}

export function fontLabel(fontFamily: string): string {
  const name = firstFamily(fontFamily);
  return name.length > 10 ? name.slice(0, 10) + "…" : name;
}

export const fontFamilyValue = (family: string) => `'${family}', sans-serif`;

export const FONT_GROUPS: { name: string; families: string[] }[] = [
  { name: "Sans Serif", families: ["Inter", "Roboto", "Open Sans", "Lato", "Montserrat", "Poppins", "Nunito"] },
  { name: "Serif", families: ["Playfair Display", "Merriweather", "Lora", "EB Garamond", "Crimson Text"] },
  { name: "Display", families: ["Anton", "Bebas Neue", "Righteous", "Abril Fatface", "Cinzel"] },
  { name: "Script", families: ["Pacifico", "Dancing Script", "Caveat", "Sacramento"] },
  { name: "Mono", families: ["JetBrains Mono", "Fira Code", "Roboto Mono", "Space Mono"] },
];

// ---- components

const classesOf = (c: ModelComponent): string[] => c.getClasses();

export function findImageFrame(c: ModelComponent): ModelComponent | undefined {
  if (tagOf(c) !== "img") return undefined;
  const parent = c.parent();
  if (!parent) return undefined;
  const attrs = parent.getAttributes();
  if ("data-image-frame" in attrs) return parent;
  const cls = attrs["class"];
  if (typeof cls === "string" && cls.split(" ").includes("image-frame")) return parent;
  return undefined;
}

const GRID_COLS = /^grid-cols-\d+$/;

export function findGridComponent(c: ModelComponent | undefined): ModelComponent | undefined {
  for (let at = c; at; at = at.parent()) {
    if (classesOf(at).some((k) => k === "grid" || GRID_COLS.test(k))) return at;
  }
  return undefined;
}

export function gridSettingsOf(c: ModelComponent): GridSettings {
  const settings = defaultGridSettings();
  const grid = findGridComponent(c);
  settings.isGrid = grid !== undefined;
  for (const k of grid ? classesOf(grid) : []) {
    const cols = /^(?:(sm|md|lg|xl|2xl):)?grid-cols-(\d+)$/.exec(k);
    if (cols) {
      settings.cols[(cols[1] ?? "base") as Breakpoint] = Number(cols[2]);
      settings.isGrid = true;
    }
    const gap = /^(?:(sm|md|lg|xl|2xl):)?gap-(\d+)$/.exec(k);
    if (gap) settings.gap[(gap[1] ?? "base") as Breakpoint] = `gap-${gap[2]}`;
  }
  return settings;
}

const prefixOf = (b: Breakpoint) => BREAKPOINTS.find((x) => x.key === b)!.prefix;
const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Returns the new column count, or none when there is no grid.
export function changeGridColumns(c: ModelComponent, b: Breakpoint, step: 1 | -1): number | undefined {
  const grid = findGridComponent(c);
  if (!grid) return undefined;
  const p = prefixOf(b);
  const pattern = new RegExp("^" + escapeRe(p) + "grid-cols-(\\d+)$");
  const current = classesOf(grid).map((k) => pattern.exec(k)).find((m) => m);
  const next = clamp((current ? Number(current[1]) : 1) + step, 1, 12);
  for (const k of classesOf(grid).filter((k) => pattern.test(k))) grid.removeClass(k);
  grid.addClass(`${p}grid-cols-${next}`);
  return next;
}

export function changeGridGap(c: ModelComponent, b: Breakpoint, gapClass: string): boolean {
  const grid = findGridComponent(c);
  if (!grid) return false;
  const p = prefixOf(b);
  const pattern = new RegExp("^" + escapeRe(p) + "gap-\\d+$");
  for (const k of classesOf(grid).filter((k) => pattern.test(k))) grid.removeClass(k);
  grid.addClass(p + gapClass);
  return true;
}

export const gapNumber = (gapClass: string) => {
  const m = /^gap-(\d+)$/.exec(gapClass);
  return m ? Number(m[1]) : 0;
};

export function findLinkComponent(c: ModelComponent | undefined): ModelComponent | undefined {
  for (let at = c; at; at = at.parent()) if (tagOf(at) === "a") return at;
  return undefined;
}

export function linkSettingsOf(link: ModelComponent | undefined): LinkSettings {
  if (!link) return NO_LINK;
  const href = link.getAttributes()["href"];
  return { href: typeof href === "string" ? href : "", isLink: true };
}

export function applyLink(link: ModelComponent, href: string) {
  link.addAttributes({ href });
  if (/^https?:\/\//i.test(href)) {
    link.addAttributes({ target: "_blank", rel: "noopener noreferrer" });
    return;
  }
  const attrs = link.getAttributes();
  if ("target" in attrs || "rel" in attrs) {
    const { target: _t, rel: _r, ...rest } = attrs;
    link.setAttributes(rest);
  }
}

export function filterPageOptions(options: PageOption[], text: string): PageOption[] {
  const q = text.trim().toLowerCase();
  if (q === "") return options;
  return options.filter((o) => {
    const v = o.value.toLowerCase();
    return v.startsWith(q) || (!q.startsWith("/") && v.startsWith("/" + q));
  });
}

export function imageSettingsOf(c: ModelComponent, computedFit: string): ImageSettings {
  const frame = findImageFrame(c);
  const style = (frame ?? c).getStyle();
  const fit = style["--img-fit"] || computedFit || "cover";
  return {
    zoom: numberOrDefault(style["--img-zoom"], 1),
    x: numberOrDefault(style["--img-x"], 0),
    y: numberOrDefault(style["--img-y"], 0),
    fit: fit === "contain" ? "contain" : "cover",
    hasFrame: frame !== undefined,
  };
}

export const RESET_IMAGE_STYLE: StyleMap = { "--img-zoom": "1", "--img-x": "0%", "--img-y": "0%", "--img-fit": "cover" };

// Wraps a frameless image in a frame; false when the selection does not allow it.
export function wrapImageInFrame(img: ModelComponent): boolean {
  const parent = img.parent();
  if (tagOf(img) !== "img" || findImageFrame(img) || !parent) return false;
  const own = img.getStyle();
  const rect = img.getEl()?.getBoundingClientRect();
  const style: StyleMap = { position: "relative", overflow: "hidden", ...RESET_IMAGE_STYLE };
  const width = own["width"] || (rect ? `${Math.round(rect.width)}px` : "");
  const height = own["height"] || (rect ? `${Math.round(rect.height)}px` : "");
  if (width) style["width"] = width;
  if (height) style["height"] = height;
  const frame = parent.components().add(
    { tagName: "div", attributes: { "data-image-frame": "true", class: "image-frame" }, style },
    { at: img.index() },
  );
  img.move(frame, { at: 0 });
  img.addStyle({ width: "100%", height: "100%", display: "block" });
  return true;
}
