// Canvas elements reached by id through the page editor; an id no element carries is ignored.
import type { Component, Editor } from "grapesjs";
import { sanitizePageHtml } from "./sanitize";

export function canvasElements(editor: Editor | null) {
  const find = (id: string): Component | undefined =>
    editor?.getWrapper()?.find(`#${CSS.escape(id)}`)[0];
  return {
    replaceContent(id: string, html: string) {
      // Source text may hold raw HTML: it reaches the canvas as inert as the page does.
      find(id)?.components(sanitizePageHtml(html));
    },
    // A deleted chunk's element stays visible, struck through, until the page is saved.
    markDeleted(id: string) {
      find(id)?.addStyle({ opacity: "0.3", "text-decoration": "line-through", "pointer-events": "none" });
    },
    selectAndReveal(id: string) {
      const target = find(id);
      if (!target || !editor) return;
      editor.select(target);
      target.getEl()?.scrollIntoView({ behavior: "smooth", block: "center" });
    },
  };
}
