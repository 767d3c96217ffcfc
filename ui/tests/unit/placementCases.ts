// What the placement tables share: an edit of an element's HTML as typing makes it, and the
// chunk a placement writes for it.
import { markdownToHtml } from "../../src/editor/markdown";
import { placeCanvasText } from "../../src/editor/placement";

// The element's HTML with `from` typed over as `to`; a fixture that lacks `from` is a mistake.
export const typing = (from: string, to: string) => (html: string) => {
  if (!html.includes(from)) throw new Error(`${from} not in ${html}`);
  return html.replace(from, to);
};

// The chunk after typing that turned its element's HTML (as the page renders the chunk) by
// `edit`; "refused" or "unchanged" where nothing is written. `fileText` is the whole file.
export function placed(source: string, edit: (html: string) => string, markdown = true, fileText?: string): string {
  const before = markdown ? markdownToHtml(source) : source;
  const r = placeCanvasText(source, before, edit(before), { markdown, fileText });
  if (r.unchanged) return "unchanged";
  if (r.whole || r.refused.length > 0) return "refused";
  return r.chunk;
}
