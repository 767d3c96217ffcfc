// Page HTML made inert before the canvas sees it. The canvas is a same-origin frame of the
// interface, so anything that runs there runs with the interface's rights: scripts, event
// attributes and script addresses are dropped, and embedded documents (frames, objects,
// embeds) become placeholders that keep their place in the layout and carry the original
// markup, which `restoreInertElements` puts back when the page is saved.
import DOMPurify, { type UponSanitizeAttributeHookEvent, type UponSanitizeElementHookEvent } from "dompurify";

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

function placeholderFor(node: Element): Element {
  const doc = node.ownerDocument;
  const tag = node.localName;
  const span = doc.createElement("span");
  for (const name of ["id", "class", "data-source-file", "data-source-start", "data-source-end"]) {
    const v = node.getAttribute(name);
    if (v !== null) span.setAttribute(name, v);
  }
  const size = (name: string, fallback: string) => {
    const v = node.getAttribute(name)?.trim();
    if (!v) return fallback;
    return /^\d+(\.\d+)?$/.test(v) ? `${v}px` : /^\d+(\.\d+)?%$/.test(v) ? v : fallback;
  };
  span.setAttribute(
    "style",
    `display:inline-flex;align-items:center;justify-content:center;width:${size("width", "300px")};` +
      `height:${size("height", "150px")};max-width:100%;border:1px dashed #94a3b8;background:#f1f5f9;` +
      `color:#475569;font:12px/1.4 sans-serif;overflow:hidden;` + (node.getAttribute("style") ?? ""),
  );
  span.setAttribute(INERT_ATTR, tag);
  span.setAttribute(ORIGINAL_ATTR, encodeURIComponent(node.outerHTML));
  span.textContent = `Embedded ${tag} (not shown in the editor)`;
  return span;
}

function onElement(node: Node, data: UponSanitizeElementHookEvent) {
  if (!INERT_TAGS.has(data.tagName) || node.nodeType !== Node.ELEMENT_NODE) return;
  (node as Element).replaceWith(placeholderFor(node as Element));
}

function onAttribute(node: Element, data: UponSanitizeAttributeHookEvent) {
  const name = data.attrName;
  const place = `${node.localName} ${name}`;
  if (name.startsWith("on") || name === "srcdoc") {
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
  return purifier;
}

// Page markup (a body's content) as the canvas may hold it.
export function sanitizePageHtml(html: string): string {
  return instance().sanitize(html, {
    // A leading style element stays in the body instead of moving to a head.
    FORCE_BODY: true,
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

// Puts the original markup of each placeholder back, for the page as saved.
export function restoreInertElements(root: ParentNode): void {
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
