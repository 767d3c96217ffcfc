// The parts of a fetched page that the preview puts into its canvas, each found by a
// case-insensitive search of the page text.
import { restoreInertElements } from "./sanitize";

export const FRAMEWORK_CONFIG_ASSIGNMENT = /^tailwind\.config\s*=/;

export interface PageParts {
  bodyClass: string;
  bodyHtml: string;
  styleText: string;
  configScript: string | null;
  fontLinks: string[];
}

export function splitPage(text: string): PageParts {
  const bodyTag = /<body\b[^>]*>/i.exec(text);
  let bodyClass = "";
  let bodyHtml = text;
  if (bodyTag) {
    bodyClass = /\bclass\s*=\s*"([^"]*)"/i.exec(bodyTag[0])?.[1] ?? "";
    const from = bodyTag.index + bodyTag[0].length;
    const close = text.slice(from).search(/<\/body>/i);
    if (close >= 0) bodyHtml = text.slice(from, from + close);
  }
  const styles = [...text.matchAll(/<style\b[^>]*>([\s\S]*?)<\/style>/gi)].map((m) => m[1]!);
  let configScript: string | null = null;
  for (const m of text.matchAll(/<script>([\s\S]*?)<\/script>/gi)) {
    const body = m[1]!.replace(/^\s+/, "");
    if (FRAMEWORK_CONFIG_ASSIGNMENT.test(body)) {
      configScript = body;
      break;
    }
  }
  const fontLinks = [...text.matchAll(/<link\b[^>]*>/gi)]
    .map((m) => m[0])
    .filter((tag) => familiesOfFontLink(tag).length > 0);
  return { bodyClass, bodyHtml, styleText: styles.join("\n"), configScript, fontLinks };
}

// Family names a web-font stylesheet address asks for ("family=Inter:wght@400;700&family=..."),
// whatever host it names: the canvas never loads it, it takes the bundled family instead.
export function familiesOfFontLink(tag: string): string[] {
  const href = /\bhref\s*=\s*"([^"]*)"/i.exec(tag)?.[1];
  if (!href) return [];
  let url: URL;
  try {
    url = new URL(href.replace(/&amp;/g, "&"), "kelvo://app/");
  } catch {
    return [];
  }
  return url.searchParams.getAll("family").map((f) => f.split(":")[0]!.replace(/\+/g, " ").trim()).filter(Boolean);
}

export function pagePathForFolder(folder: string | null | undefined): string {
  return folder ? `${folder}/index.html` : "index.html";
}

// The page as fetched with the canvas's body content, body class and one style element.
export function serialisePage(baseline: string, bodyHtml: string, frameBodyClass: string, css: string): string {
  const doc = new DOMParser().parseFromString(baseline, "text/html");
  const bodyClass = frameBodyClass !== "" ? frameBodyClass : doc.body.getAttribute("class") ?? "";
  doc.body.innerHTML = bodyHtml;
  // Embedded documents shown as placeholders in the canvas are saved as they came.
  restoreInertElements(doc.body);
  if (bodyClass !== "") doc.body.setAttribute("class", bodyClass);
  else doc.body.removeAttribute("class");
  doc.querySelectorAll("style").forEach((s) => s.remove());
  if (css.trim() !== "") {
    const style = doc.createElement("style");
    style.textContent = css;
    doc.head.appendChild(style);
  }
  return "<!doctype html>\n" + doc.documentElement.outerHTML;
}
