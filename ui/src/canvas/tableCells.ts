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

const CELL_ENDS = new Set(["TD", "TH", "TR"]);

// shownText() - an element's text as edits are located in it: its text content with a line
// end after every table cell and row. The canvas drops the white space between cells, so
// without it text added at the end of one cell and at the start of the next would read the
// same and the edit could not be placed.
export function shownText(element: Element): string {
  let out = "";
  const walk = (node: Node) => {
    if (node.nodeType === 3 || node.nodeType === 4) {
      out += node.nodeValue ?? "";
      return;
    }
    node.childNodes.forEach(walk);
    if (node !== element && node.nodeType === 1 && CELL_ENDS.has((node as Element).tagName.toUpperCase())) out += "\n";
  };
  walk(element);
  return out;
}
