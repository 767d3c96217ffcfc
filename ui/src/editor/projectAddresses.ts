// The page's own files in the canvas. A rendered page names its images, media and
// backgrounds by addresses relative to the page on the published site; in the canvas those
// would resolve against the interface and show as broken pictures. For the canvas only, each
// such address becomes one of the project folder's files, served read-only by the application
// (or, where the folder lacks it, the published site's copy). The rewritten address carries the
// page's own text after a marker, so the page as saved and the markup handed to the source side
// get exactly what the page had.

export const PROJECT_FILES = "kelvo-project://files";
// The marker names a token of this run, so a page's own address that happens to hold the
// marker's words is never taken for one of ours and rewritten on saving.
const TOKEN = [...crypto.getRandomValues(new Uint8Array(4))].map((b) => b.toString(16).padStart(2, "0")).join("");
const MARK = `#kelvo-original-${TOKEN}=`;
// Any address we made: its own characters, then the marker with the page's text encoded.
const MARKED = new RegExp(
  `[a-z][a-z0-9+.-]*://[A-Za-z0-9.:[\\]-]*/[A-Za-z0-9%._~/!$&'()*+,;=:@?-]*${MARK}([A-Za-z0-9%._~-]*)`,
  "g",
);

// Only the resolution's own path is used; this base never leaves the function.
const RESOLVE_BASE = "https://project.invalid/";

// encodeURIComponent leaves !'()* alone; CSS and srcset read some of them as syntax.
function encodeText(text: string): string {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

// The path beneath the site's root that a relative address of the page at `pagePath` names,
// percent-encoded as an address path ("/blog/images/cat.png"); null for anything that is not
// a relative address of a file (another scheme, a network-path "//host" address, a bare
// fragment, an empty value).
export function sitePathOf(value: string, pagePath: string): { path: string; query: string } | null {
  const text = value.trim();
  if (text === "" || text.startsWith("#") || /^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(text)) return null;
  if (/^[\\/]{2}/.test(text)) return null;
  let url: URL;
  try {
    url = new URL(text, RESOLVE_BASE + pagePath.split("/").map(encodeURIComponent).join("/"));
  } catch {
    return null;
  }
  if (url.origin !== new URL(RESOLVE_BASE).origin || url.pathname === "/") return null;
  // CSS reads an unquoted url( ) up to a quote, a parenthesis or a blank.
  const path = url.pathname.replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
  return { path, query: url.search };
}

// The canvas's address for one address of the page; the value itself when it is not relative.
export function canvasAddress(value: string, pagePath: string, origin = PROJECT_FILES): string {
  const site = sitePathOf(value, pagePath);
  if (!site) return value;
  // The folder's scheme reads the path alone; the query stays for the site's copy.
  return `${origin}${site.path}${site.query}${MARK}${encodeText(value)}`;
}

// Every address of a srcset value, each replaced as above; descriptors and separators kept.
// Entries are split as the browser splits them: an address runs to the next white space
// (commas at its end close the entry), its descriptors to the next comma.
export function canvasSrcset(value: string, pagePath: string, origin = PROJECT_FILES): string {
  let out = "";
  let i = 0;
  while (i < value.length) {
    const start = i;
    while (i < value.length && /[\s,]/.test(value[i]!)) i++;
    out += value.slice(start, i);
    if (i >= value.length) break;
    const from = i;
    while (i < value.length && !/\s/.test(value[i]!)) i++;
    let address = value.slice(from, i);
    const trailing = /,+$/.exec(address)?.[0] ?? "";
    address = address.slice(0, address.length - trailing.length);
    out += canvasAddress(address, pagePath, origin) + trailing;
    if (trailing !== "") continue;
    const rest = i;
    let depth = 0;
    while (i < value.length && (depth > 0 || value[i] !== ",")) {
      if (value[i] === "(") depth++;
      else if (value[i] === ")") depth = Math.max(0, depth - 1);
      i++;
    }
    out += value.slice(rest, i);
  }
  return out;
}

// url(...) in CSS text, quoted or not.
export function canvasCss(css: string, pagePath: string, origin = PROJECT_FILES): string {
  return css.replace(/url\(\s*(['"]?)([^'")]*?)\1\s*\)/gi, (whole, quote: string, address: string) => {
    const next = canvasAddress(address, pagePath, origin);
    return next === address ? whole : `url(${quote}${next}${quote})`;
  });
}

// The page's own text in place of every address made above.
export function restoreAddresses(text: string): string {
  if (!text.includes(MARK)) return text;
  return text.replace(MARKED, (whole, encoded: string) => {
    try {
      return decodeURIComponent(encoded);
    } catch {
      return whole;
    }
  });
}

// Attributes whose addresses the canvas draws from files: pictures, media and their posters.
const SRC_PLACES = ["img[src]", "source[src]", "video[src]", "audio[src]", "track[src]", "input[type=image i][src]"];
const SRCSET_PLACES = ["img[srcset]", "source[srcset]"];

// Rewrites the addresses of the page's markup (a body's content) for the canvas.
export function canvasMarkup(html: string, pagePath: string): string {
  if (!/\b(src|srcset|poster|style)\s*=|url\(/i.test(html)) return html;
  const template = document.createElement("template");
  template.innerHTML = html;
  const root = template.content;
  for (const el of root.querySelectorAll(SRC_PLACES.join(","))) {
    el.setAttribute("src", canvasAddress(el.getAttribute("src")!, pagePath));
  }
  for (const el of root.querySelectorAll(SRCSET_PLACES.join(","))) {
    el.setAttribute("srcset", canvasSrcset(el.getAttribute("srcset")!, pagePath));
  }
  for (const el of root.querySelectorAll("video[poster]")) {
    el.setAttribute("poster", canvasAddress(el.getAttribute("poster")!, pagePath));
  }
  for (const el of root.querySelectorAll("[style]")) {
    const style = el.getAttribute("style")!;
    if (/url\(/i.test(style)) el.setAttribute("style", canvasCss(style, pagePath));
  }
  for (const el of root.querySelectorAll("style")) {
    el.textContent = canvasCss(el.textContent ?? "", pagePath);
  }
  return template.innerHTML;
}

// Puts the page's own addresses back into every attribute beneath `root` (and its own).
export function restoreAddressesIn(root: ParentNode): void {
  const elements = [...root.querySelectorAll("*")];
  if (root instanceof Element) elements.unshift(root);
  for (const el of elements) {
    for (const attr of [...el.attributes]) {
      if (attr.value.includes(MARK)) el.setAttribute(attr.name, restoreAddresses(attr.value));
    }
    if (el.localName === "style" && (el.textContent ?? "").includes(MARK)) {
      el.textContent = restoreAddresses(el.textContent ?? "");
    }
  }
}

// After a project file failed to load (the folder lacks it): the same element drawn from the
// published site instead, in the canvas's document only. Nothing when no site is known or the
// address is not one of ours.
export function fallBackToSite(el: Element, siteOrigin: string | null): boolean {
  if (!siteOrigin) return false;
  let changed = false;
  for (const name of ["src", "srcset", "poster"]) {
    const value = el.getAttribute(name);
    if (value === null || !value.includes(PROJECT_FILES)) continue;
    const next = value.split(PROJECT_FILES).join(siteOrigin);
    el.setAttribute(name, next);
    changed = true;
  }
  return changed;
}
