// The toolbar's typefaces come from the bundled fontsource packages: their stylesheets are built
// into the interface's own assets, so choosing a family never sends a request off the machine.
import { firstFamily } from "./rules";

const sheets = import.meta.glob("/node_modules/@fontsource/*/latin-{400,500,600,700}.css", {
  query: "?inline",
  import: "default",
}) as Record<string, () => Promise<string>>;

export const fontPackage = (family: string) => family.toLowerCase().replace(/\s+/g, "-");

// The family's stylesheet for the weights that its package has; null for a family not bundled.
export async function fontCss(family: string, weights: number[]): Promise<string | null> {
  const loaders = weights
    .map((w) => sheets[`/node_modules/@fontsource/${fontPackage(family)}/latin-${w}.css`])
    .filter((l): l is () => Promise<string> => l !== undefined);
  if (loaders.length === 0) return null;
  return (await Promise.all(loaders.map((l) => l()))).join("\n");
}

export const hasBundledFont = (family: string) =>
  Object.keys(sheets).some((k) => k.startsWith(`/node_modules/@fontsource/${fontPackage(family)}/`));

// Adds the family's stylesheet to a document's head once; a family already there is left alone.
export async function loadFontInto(doc: Document, family: string, weights: number[]): Promise<void> {
  const name = firstFamily(family);
  const present = () => [...doc.head.querySelectorAll("style[data-font-family]")].some((s) => s.getAttribute("data-font-family") === name);
  if (present()) return;
  const css = await fontCss(name, weights);
  if (css === null || present()) return;
  const style = doc.createElement("style");
  style.setAttribute("data-font-family", name);
  style.textContent = css;
  doc.head.appendChild(style);
}

// Takes out every family added by loadFontInto: no face of the editor stays loaded for the
// rest of the run once it closes.
export function removeFontsFrom(doc: Document): void {
  for (const style of doc.head.querySelectorAll("style[data-font-family]")) style.remove();
}

export const INTERFACE_WEIGHTS = [400];
export const CANVAS_WEIGHTS = [400, 500, 600, 700];
