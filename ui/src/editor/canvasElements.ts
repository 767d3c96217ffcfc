// Canvas elements reached by id through the page editor; an id no element carries is ignored.
import type { Component, Editor } from "grapesjs";
import type { SourceChunk } from "./chunkTracker";
import { innerHtmlWithOriginals, sanitizePageHtml } from "./sanitize";
import { shownText } from "./tableCells";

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
    // What the element shows now.
    contentOf(id: string): { text: string; html: string } | null {
      const el = find(id)?.getEl();
      return el ? { text: shownText(el), html: innerHtmlWithOriginals(el) } : null;
    },
    // The page's mapping attributes follow the store's ranges; only changed values are set.
    setRanges(chunks: readonly SourceChunk[]) {
      for (const chunk of chunks) {
        const component = find(chunk.id);
        if (!component) continue;
        const attrs = component.getAttributes();
        const start = String(chunk.start);
        const end = String(chunk.end);
        if (attrs["data-source-start"] === start && attrs["data-source-end"] === end) continue;
        component.addAttributes({ "data-source-start": start, "data-source-end": end });
      }
    },
  };
}
