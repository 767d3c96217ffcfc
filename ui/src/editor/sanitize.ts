// Page HTML made inert before the canvas sees it. The canvas is a same-origin frame of the
// interface, so anything that runs there runs with the interface's rights: event attributes,
// script addresses and the editor library's own settings attributes leave the elements, and
// scripts and embedded documents (frames, objects, embeds) become placeholders that keep their
// place (a frame's in the layout, a script's unseen). What was taken is carried along inert:
// the original markup on a placeholder, the page's own values of the attributes taken on their
// element. `restoreInertElements` puts all of it back when the page is saved.
import DOMPurify, { type UponSanitizeAttributeHookEvent, type UponSanitizeElementHookEvent } from "dompurify";
import { dropLibraryMarks } from "../canvas/libraryMarks";
import { restoreAddressesIn } from "./projectAddresses";

const INERT_TAGS = new Set(["iframe", "frame", "frameset", "object", "embed", "applet", "portal", "fencedframe"]);

// Attributes whose value the browser follows as an address.
const URL_ATTRS = new Set([
  "href", "src", "action", "formaction", "xlink:href", "poster", "data", "background", "cite",
  "longdesc", "ping", "manifest", "codebase", "classid", "archive", "profile", "usemap",
  "lowsrc", "dynsrc", "icon",
]);
const SRCSET_ATTRS = new Set(["srcset", "imagesrcset"]);
const ALLOWED_SCHEMES = new Set(["http", "https", "mailto", "tel"]);

// Images drawn from inline data cannot run script (an image never does, SVG included), and
// pages made from Markdown often carry them; everything else keeps to the schemes above.
const DATA_IMAGE_PLACES = new Set(["img src", "img srcset", "source srcset", "video poster", "input src"]);

export const INERT_ATTR = "data-kelvo-inert";
export const ORIGINAL_ATTR = "data-kelvo-original";
// The attributes the sanitiser took from an element or changed on it, as encoded JSON:
// `taken`, a list of [name, the page's value, the value the canvas got or null], and `names`,
// the element's attribute names in the page's order.
export const TAKEN_ATTR = "data-kelvo-taken";
// Our own placeholders, the only elements that may carry the two attributes above.
const placeholders = new WeakSet<Element>();
const OWN_ATTRS = new Set([INERT_ATTR, ORIGINAL_ATTR, TAKEN_ATTR]);
// Attributes the editor library sets on canvas elements itself; a page's own are kept aside
// like event attributes, so that the canvas's can be told from them and left out of the page.
const LIBRARY_STATE_ATTRS = new Set(["draggable", "contenteditable"]);
// Each element's attributes as the page gave them, while its attributes are sanitised.
const attributesBefore = new WeakMap<Element, [string, string][]>();

// The scheme as the browser's address parser sees it: leading and trailing control characters
// and spaces trimmed, tabs and line breaks removed anywhere, lower case. None for a relative one.
export function addressScheme(value: string): string | null {
  // eslint-disable-next-line no-control-regex
  const cleaned = value.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "").replace(/[\t\n\r]/g, "");
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(cleaned);
  return m ? m[1]!.toLowerCase() : null;
}

export function isAllowedAddress(value: string, place = ""): boolean {
  const scheme = addressScheme(value);
  if (scheme === null || ALLOWED_SCHEMES.has(scheme)) return true;
  if (scheme === "data" && DATA_IMAGE_PLACES.has(place)) {
    // Leading controls and spaces are what a browser skips before the scheme.
    // eslint-disable-next-line no-control-regex
    return /^data:image\//i.test(value.replace(/^[\u0000-\u0020]+/, "").replace(/[\t\n\r]/g, ""));
  }
  return false;
}

// The addresses of a srcset value, split as the browser splits it: an address runs to the next
// white space (trailing commas end the entry), then descriptors run to the next comma.
export function srcsetAddresses(value: string): string[] {
  const out: string[] = [];
  let i = 0;
  while (i < value.length) {
    while (i < value.length && /[\s,]/.test(value[i]!)) i++;
    if (i >= value.length) break;
    const start = i;
    while (i < value.length && !/\s/.test(value[i]!)) i++;
    let address = value.slice(start, i);
    if (address.endsWith(",")) {
      address = address.replace(/,+$/, "");
    } else {
      let depth = 0;
      while (i < value.length && (depth > 0 || value[i] !== ",")) {
        if (value[i] === "(") depth++;
        else if (value[i] === ")") depth = Math.max(0, depth - 1);
        i++;
      }
    }
    out.push(address);
  }
  return out;
}

// An image keeps the frame's place: like a frame it is an inline box sized by width and height
// attributes (the editor library would move an inline style into the page's CSS). Its picture is
// a dashed box with a label; the frame's classes and mapping attributes stay on it.
function placeholderFor(node: Element): Element {
  const doc = node.ownerDocument;
  const tag = node.localName;
  const img = doc.createElement("img");
  for (const name of ["id", "class", "data-source-file", "data-source-start", "data-source-end"]) {
    const v = node.getAttribute(name);
    if (v !== null) img.setAttribute(name, v);
  }
  const size = (name: string, fallback: string) => {
    const v = node.getAttribute(name)?.trim() ?? "";
    return /^\d+(\.\d+)?%?$/.test(v) ? v : fallback;
  };
  img.setAttribute("width", size("width", "300"));
  img.setAttribute("height", size("height", "150"));
  const label = `Embedded ${tag} (not shown in the editor)`;
  img.setAttribute("alt", label);
  img.setAttribute("src", placeholderPicture(label));
  img.setAttribute(INERT_ATTR, tag);
  img.setAttribute(ORIGINAL_ATTR, encodeURIComponent(node.outerHTML));
  placeholders.add(img);
  return img;
}

function placeholderPicture(label: string): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg"><rect x="0.5" y="0.5" width="99%" height="99%" fill="#f1f5f9" ` +
    `stroke="#94a3b8" stroke-dasharray="4 3"/><text x="50%" y="50%" text-anchor="middle" dominant-baseline="middle" ` +
    `font-family="sans-serif" font-size="12" fill="#475569">${label}</text></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

// A script keeps its place unseen: a template's content is never rendered nor run.
function scriptPlaceholderFor(node: Element): Element {
  const holder = node.ownerDocument.createElement("template");
  holder.setAttribute(INERT_ATTR, "script");
  holder.setAttribute(ORIGINAL_ATTR, encodeURIComponent(node.outerHTML));
  placeholders.add(holder);
  return holder;
}

function onElement(node: Node, data: UponSanitizeElementHookEvent) {
  if (node.nodeType !== Node.ELEMENT_NODE) return;
  const el = node as Element;
  if (INERT_TAGS.has(data.tagName)) {
    el.replaceWith(placeholderFor(el));
  } else if (data.tagName === "script" && el.namespaceURI === HTML_NAMESPACE) {
    el.replaceWith(scriptPlaceholderFor(el));
  }
}

const HTML_NAMESPACE = "http://www.w3.org/1999/xhtml";

function beforeAttributes(node: Element) {
  if (node.nodeType !== Node.ELEMENT_NODE || placeholders.has(node)) return;
  attributesBefore.set(node, [...node.attributes].map((a) => [a.name, a.value]));
}

// What the sanitiser took or changed, kept on the element as data that nothing reads but the
// saving. Set after the attribute pass, so it is never taken for one of the page's.
function afterAttributes(node: Element) {
  const before = attributesBefore.get(node);
  if (!before) return;
  attributesBefore.delete(node);
  const taken = before
    .filter(([name, value]) => !OWN_ATTRS.has(name) && node.getAttribute(name) !== value)
    .map(([name, value]) => [name, value, node.getAttribute(name)]);
  if (taken.length === 0) return;
  const names = before.map(([name]) => name);
  node.setAttribute(TAKEN_ATTR, encodeURIComponent(JSON.stringify({ names, taken })));
}

function onAttribute(node: Element, data: UponSanitizeAttributeHookEvent) {
  const name = data.attrName;
  const place = `${node.localName} ${name}`;
  // The editor library reads data-gjs-* as its own component settings, a script among them.
  if (name.startsWith("on") || name === "srcdoc" || name.startsWith("data-gjs-") || LIBRARY_STATE_ATTRS.has(name)) {
    data.keepAttr = false;
  } else if (name === TAKEN_ATTR || ((name === INERT_ATTR || name === ORIGINAL_ATTR) && !placeholders.has(node))) {
    // A page's own copy would be "restored" into markup of its choosing when saved.
    data.keepAttr = false;
  } else if (URL_ATTRS.has(name)) {
    data.keepAttr = isAllowedAddress(data.attrValue, place);
    // Our rule is the stricter one for addresses; the library's would drop data images.
    data.forceKeepAttr = data.keepAttr || undefined;
  } else if (SRCSET_ATTRS.has(name)) {
    data.keepAttr = srcsetAddresses(data.attrValue).every((address) => isAllowedAddress(address, place));
    data.forceKeepAttr = data.keepAttr || undefined;
  }
}

let purifier: ReturnType<typeof DOMPurify> | null = null;

function instance() {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook("uponSanitizeElement", onElement);
  purifier.addHook("uponSanitizeAttribute", onAttribute);
  purifier.addHook("beforeSanitizeAttributes", beforeAttributes);
  purifier.addHook("afterSanitizeAttributes", afterAttributes);
  return purifier;
}

// Page markup (a body's content) as the canvas may hold it.
export function sanitizePageHtml(html: string): string {
  return instance().sanitize(html, {
    // A leading style element stays in the body instead of moving to a head.
    FORCE_BODY: true,
    // Icon sprites; their addresses keep to the address rule, so no data documents.
    ADD_TAGS: ["use"],
    ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto|tel):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
    // Element ids carry the chunk mapping; page ids such as "title" are not a risk here.
    SANITIZE_DOM: false,
    ALLOW_DATA_ATTR: true,
    ALLOW_ARIA_ATTR: true,
    // Attributes of page frameworks (x-data, hx-get, …) are kept; their values still pass the
    // address rule, and event attributes never get here.
    ADD_ATTR: (name: string) => !/^on/i.test(name) && name !== "srcdoc" && name !== "is",
    CUSTOM_ELEMENT_HANDLING: {
      tagNameCheck: /^[a-z][a-z0-9._]*-[a-z0-9._-]*$/,
      attributeNameCheck: (name: string) => !/^on/i.test(name) && name !== "srcdoc",
      allowCustomizedBuiltInElements: false,
    },
  });
}

// Puts the original markup of each placeholder back, the page's own addresses in place of the
// canvas's file addresses, and the attributes the sanitiser took, for the page as saved. An
// attribute the user changed since keeps the user's value. Only ever on a document that runs
// nothing (a parsed or an inert one): what comes back here is what the canvas must not run.
export function restoreInertElements(root: ParentNode): void {
  restoreAddressesIn(root);
  for (const el of [...root.querySelectorAll(`[${TAKEN_ATTR}]`)]) {
    let kept: { names?: unknown; taken?: unknown } | null;
    try {
      kept = JSON.parse(decodeURIComponent(el.getAttribute(TAKEN_ATTR) ?? "")) as typeof kept;
    } catch {
      kept = null;
    }
    el.removeAttribute(TAKEN_ATTR);
    const taken = kept?.taken;
    if (!Array.isArray(taken)) continue;
    for (const entry of taken) {
      if (!Array.isArray(entry)) continue;
      const [name, value, shown] = entry as unknown[];
      if (typeof name !== "string" || typeof value !== "string" || OWN_ATTRS.has(name)) continue;
      if (el.getAttribute(name) !== (typeof shown === "string" ? shown : null)) continue;
      try {
        el.setAttribute(name, value);
      } catch {
        // A name the page's parser took but setAttribute refuses stays out.
      }
    }
    if (Array.isArray(kept?.names)) inPageOrder(el, kept.names);
  }
  for (const el of [...root.querySelectorAll(`[${ORIGINAL_ATTR}]`)]) {
    const doc = el.ownerDocument;
    const template = doc.createElement("template");
    try {
      template.innerHTML = decodeURIComponent(el.getAttribute(ORIGINAL_ATTR) ?? "");
    } catch {
      continue;
    }
    el.replaceWith(template.content);
  }
}

// The element's attributes in the page's order, those the page did not have after them.
function inPageOrder(el: Element, names: unknown[]): void {
  const rank = (name: string) => {
    const i = names.indexOf(name);
    return i < 0 ? names.length : i;
  };
  const attrs = [...el.attributes].map((a) => [a.name, a.value] as const);
  const sorted = [...attrs].sort((a, b) => rank(a[0]) - rank(b[0]));
  if (sorted.every((a, i) => a === attrs[i])) return;
  for (const [name] of attrs) el.removeAttribute(name);
  for (const [name, value] of sorted) el.setAttribute(name, value);
}

// An element's content as the page has it: the originals in place of placeholders and none of
// the editor library's marks. What the source side sees, and what goes back into the canvas.
// The copy is made in a document without a window, where a restored event attribute or script
// never runs and a picture never loads.
export function innerHtmlWithOriginals(el: Element): string {
  const copy = inertDocument().importNode(el, true);
  dropLibraryMarks(el, copy);
  restoreInertElements(copy);
  return copy.innerHTML;
}

let inert: Document | null = null;
const inertDocument = () => (inert ??= document.implementation.createHTMLDocument(""));
