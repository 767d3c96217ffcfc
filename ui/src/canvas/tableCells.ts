// Table cells as text the user can edit in place. The canvas gives a <td>/<th> a type of its
// own that is not text, so a double-click on a cell selected it but typing changed nothing.
// The cell type is redefined over the text type; cells keep their tag and stay inside rows.
import type { Editor } from "grapesjs";

const CELL_TAGS = new Set(["td", "th"]);

export function editableTableCells(editor: Editor): void {
  editor.Components.addType("cell", {
    extend: "text",
    isComponent: (el: HTMLElement) => CELL_TAGS.has(el.tagName?.toLowerCase?.() ?? ""),
    model: { defaults: { tagName: "td", draggable: ["tr"] } },
  });
}

// Elements that end a line of text: cells and rows, list items, paragraphs, headings and other
// blocks of text, and line breaks.
const LINE_ENDS = new Set([
  "td", "th", "tr", "li", "dt", "dd", "p", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "blockquote", "div",
  "center", "address", "caption", "figcaption", "summary", "legend", "hr", "br",
]);

// shownText() - an element's text as edits are located in it: its text content with a line
// end after every block inside it (table cells and rows, list items, paragraphs, headings...)
// and after every line break. The canvas drops the white space between blocks, so without it
// text added at the end of one block and at the start of the next would read the same and the
// edit could not be placed.
export function shownText(element: Element): string {
  let out = "";
  const walk = (node: Node) => {
    if (node.nodeType === 3 || node.nodeType === 4) {
      out += node.nodeValue ?? "";
      return;
    }
    node.childNodes.forEach(walk);
    if (node !== element && node.nodeType === 1 && LINE_ENDS.has((node as Element).localName)) out += "\n";
  };
  walk(element);
  return out;
}
