// The editor library's own marks on the canvas's elements: ids of its making, its state
// attributes and classes, its placeholder picture. None of them is the page's, so none may
// leave the canvas: neither in the saved page nor in markup that goes back into the canvas
// (where an id of its making would be taken for the page's).

// Attributes the library sets on every canvas element, or while one is being edited.
export const isLibraryAttribute = (name: string): boolean =>
  name.startsWith("data-gjs-") || name === "draggable" || name === "contenteditable";

export const isLibraryClass = (name: string): boolean => name.startsWith("gjs-");

interface LibraryModel {
  get(key: string): unknown;
  isDefaultSrc?: () => boolean;
}

// The component a canvas element shows, as the library links them.
const modelOf = (el: Element): LibraryModel | undefined =>
  (el as Element & { __gjsv?: { model?: LibraryModel } }).__gjsv?.model;

// Takes the library's marks off `copy`, a deep copy of the canvas element `shown`.
export function dropLibraryMarks(shown: Element, copy: Element): void {
  const originals = [shown, ...shown.querySelectorAll("*")];
  const copies = [copy, ...copy.querySelectorAll("*")];
  if (originals.length !== copies.length) return;
  originals.forEach((original, i) => {
    const el = copies[i]!;
    for (const name of el.getAttributeNames()) if (isLibraryAttribute(name)) el.removeAttribute(name);
    const classes = [...el.classList].filter((c) => !isLibraryClass(c));
    if (classes.length !== el.classList.length) {
      if (classes.length > 0) el.setAttribute("class", classes.join(" "));
      else el.removeAttribute("class");
    }
    const model = modelOf(original);
    if (!model) return;
    const own = (model.get("attributes") ?? {}) as Record<string, unknown>;
    // The library shows every component with an id, its own where the page gave none.
    if (typeof own["id"] !== "string" || own["id"] !== el.getAttribute("id")) {
      if (typeof own["id"] === "string") el.setAttribute("id", own["id"]);
      else el.removeAttribute("id");
    }
    // An image without an address of its own shows the library's placeholder picture.
    if (model.isDefaultSrc?.()) {
      if (typeof own["src"] === "string") el.setAttribute("src", own["src"]);
      else el.removeAttribute("src");
    }
  });
}
