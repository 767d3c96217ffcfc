// A page whose source file changed on disk is either patched at once by the watched folder (the
// edit is carried into the cached page) or, where that cannot be done with certainty, built again
// by the service some time later. Until the page shows the file's text, editing or saving it would
// put the older page back on the service; the editor waits for it, fetching the page now and then.
//
// Whether a page shows a file's text is read from the page itself: every element mapped to the
// file names its range of the file, and that range must show the element's text: Markdown
// rendered as the service renders it, an HTML source as it is written.
//
// The waits are kept in the page records, apart from the view (see EditorPages): the user may go
// to another page, or leave the editor, before the page is built, and the page still waits when
// shown again.
import { shownText } from "../../canvas/tableCells";
import type { SourceChunk } from "../../editor/chunkTracker";
import { markdownToHtml } from "../../editor/markdown";
import { splitPage } from "../../editor/pageParts";
import { isMarkdownFile } from "../../editor/placement";
import { sanitizePageHtml } from "../../editor/sanitize";

// The page is fetched on every this many polls of the folder (every 4 s at the 2 s poll)...
export const FETCH_POLLS = 2;
// ...this many times at most (about 5 minutes), then the user is asked.
export const MAX_FETCHES = 75;

// A mapped element of a page: its range of the file and the text it shows.
export interface MappedElement {
  id: string;
  start: number;
  end: number;
  text: string;
}

// White space as the page shows it: runs collapse, none at the ends.
const collapsed = (text: string) => text.replace(/\s+/g, " ").trim();

// The text a piece of Markdown shows on the page (in a document of its own: nothing loads).
export function shownMarkdown(markdown: string): string {
  const doc = new DOMParser().parseFromString("<!doctype html><body></body>", "text/html");
  doc.body.innerHTML = sanitizePageHtml(markdownToHtml(markdown));
  return shownText(doc.body);
}

// The text an element's content from an HTML source shows: parsed where the element stands
// (a template takes table rows and cells as a table would), scripts showing nothing.
export function shownHtmlContent(html: string): string {
  const doc = new DOMParser().parseFromString("<!doctype html><body></body>", "text/html");
  const template = doc.createElement("template");
  template.innerHTML = html;
  for (const script of template.content.querySelectorAll("script")) script.remove();
  const holder = doc.createElement("div");
  holder.append(template.content);
  return shownText(holder);
}

// The text a stretch of an HTML source between its elements shows: only what reaches the
// body (the doctype, the head and the tags around the body show nothing).
export function shownHtmlGap(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const script of doc.body.querySelectorAll("script")) script.remove();
  return shownText(doc.body);
}

const agrees = (text: string, e: MappedElement, html: boolean) => {
  if (e.start < 0 || e.start > e.end || e.end > text.length) return false;
  const piece = text.slice(e.start, e.end);
  return collapsed(html ? shownHtmlContent(piece) : shownMarkdown(piece)) === collapsed(e.text);
};

// Whether the text no element maps (before the first, between two, after the last) shows
// nothing: a block added to the file shows only once the page has an element for it.
export function gapsBlank(text: string, elements: MappedElement[], html = false): boolean {
  const ranges = elements.map((e) => [e.start, e.end] as const).sort((a, b) => a[0] - b[0]);
  const shown = html ? shownHtmlGap : shownMarkdown;
  let at = 0;
  for (const [start, end] of [...ranges, [text.length, text.length] as const]) {
    if (start > at && collapsed(shown(text.slice(at, start))) !== "") return false;
    at = Math.max(at, end);
  }
  return true;
}

// What a page must show of a file changed on disk: its text, in the elements that showed the
// text before the change (an element that never did tells nothing), and nothing outside its
// elements where nothing showed there before. `html`: the file is an HTML source.
export interface FileCheck {
  text: string;
  html: boolean;
  only?: ReadonlySet<string>;
  gaps: boolean;
}

// The check for a file's new text, from what the page showed of its text before (none when
// that is not known: then every element and the gaps count).
export function fileCheck(file: string, text: string, before?: { text: string; elements: MappedElement[] }): FileCheck {
  const html = !isMarkdownFile(file);
  if (!before) return { text, html, gaps: true };
  const only = new Set(before.elements.filter((e) => agrees(before.text, e, html)).map((e) => e.id));
  return { text, html, only, gaps: gapsBlank(before.text, before.elements, html) };
}

// Whether a page's elements mapped to the file show what the check asks (a page without any
// does not show the file).
export function pageShows(check: FileCheck, elements: MappedElement[]): boolean {
  const { text, only, html } = check;
  if (elements.length === 0) return true;
  if (check.gaps && !gapsBlank(text, elements, html)) return false;
  return elements.every((e) => (only !== undefined && !only.has(e.id)) || agrees(text, e, html));
}

// The elements of the canvas mapped to a file: its chunks with the text each shows.
export function canvasElements(chunks: SourceChunk[], textOf: (id: string) => string | undefined): MappedElement[] {
  const out: MappedElement[] = [];
  for (const c of chunks) {
    const text = textOf(c.id);
    if (text !== undefined) out.push({ ...c, text });
  }
  return out;
}

// The elements of a fetched page mapped to a file, as the canvas would show them.
export function pageElements(page: string, file: string): MappedElement[] {
  const doc = new DOMParser().parseFromString("<!doctype html><body></body>", "text/html");
  doc.body.innerHTML = sanitizePageHtml(splitPage(page).bodyHtml);
  const out: MappedElement[] = [];
  for (const el of doc.body.querySelectorAll("[data-source-file][data-source-start][data-source-end][id]")) {
    if (el.getAttribute("data-source-file") !== file) continue;
    const start = Number(el.getAttribute("data-source-start"));
    const end = Number(el.getAttribute("data-source-end"));
    if (!Number.isInteger(start) || !Number.isInteger(end)) continue;
    out.push({ id: el.id, start, end, text: shownText(el) });
  }
  return out;
}

export type WaitStep = "rest" | "fetch" | "late";

// When the page is fetched while the editor waits: on every FETCH_POLLS-th poll, MAX_FETCHES
// times; after that the wait is late and nothing more is fetched until it starts again.
export class FetchSchedule {
  private polls = 0;
  private fetches = 0;

  restart() {
    this.polls = 0;
    this.fetches = 0;
  }

  // The page was fetched out of turn (when shown): it counts as one of the fetches.
  fetched() {
    this.polls = 0;
    this.fetches++;
  }

  step(): WaitStep {
    if (this.fetches >= MAX_FETCHES) return "late";
    if (++this.polls < FETCH_POLLS) return "rest";
    this.polls = 0;
    this.fetches++;
    return "fetch";
  }
}

// A page that shows older text of source files changed on disk, until the service's page shows
// theirs: what it must show of each file, and how far the looking for it has come.
export interface PageWait {
  page: string;
  checks: ReadonlyMap<string, FileCheck>;
  // The page has been shown since its files were taken, and showed their older text: the
  // editor says so, and the page takes no edit and no save. Until then it is being loaded.
  shown: boolean;
  // The service's page shows the files' text; the page is being loaded again with it.
  built: boolean;
  // Looked for long enough; the user is asked.
  late: boolean;
  schedule: FetchSchedule;
}
