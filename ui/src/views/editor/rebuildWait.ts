// A page whose source file changed on disk is either patched at once by the watched folder (the
// edit is carried into the cached page) or, where that cannot be done with certainty, built again
// by the service some time later. Until the page shows the file's text, editing or saving it would
// put the older page back on the service; the editor waits for it, fetching the page now and then.
//
// Whether a page shows a file's text is read from the page itself: every element mapped to the
// file names its range of the file, and the Markdown of that range, rendered as the service
// renders it, must show the element's text.
import { shownText } from "../../canvas/tableCells";
import type { SourceChunk } from "../../editor/chunkTracker";
import { markdownToHtml } from "../../editor/markdown";
import { splitPage } from "../../editor/pageParts";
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

const agrees = (text: string, e: MappedElement) =>
  e.start >= 0 &&
  e.start <= e.end &&
  e.end <= text.length &&
  collapsed(shownMarkdown(text.slice(e.start, e.end))) === collapsed(e.text);

// Whether the text no element maps (before the first, between two, after the last) shows
// nothing: a block added to the file shows only once the page has an element for it.
export function gapsBlank(text: string, elements: MappedElement[]): boolean {
  const ranges = elements.map((e) => [e.start, e.end] as const).sort((a, b) => a[0] - b[0]);
  let at = 0;
  for (const [start, end] of [...ranges, [text.length, text.length] as const]) {
    if (start > at && collapsed(shownMarkdown(text.slice(at, start))) !== "") return false;
    at = Math.max(at, end);
  }
  return true;
}

// What a page must show of a file changed on disk: its text, in the elements that showed the
// text before the change (an element that never did tells nothing), and nothing outside its
// elements where nothing showed there before.
export interface FileCheck {
  text: string;
  only?: ReadonlySet<string>;
  gaps: boolean;
}

// The check for a file's new text, from what the page showed of its text before (none when
// that is not known: then every element and the gaps count).
export function fileCheck(text: string, before?: { text: string; elements: MappedElement[] }): FileCheck {
  if (!before) return { text, gaps: true };
  const only = new Set(before.elements.filter((e) => agrees(before.text, e)).map((e) => e.id));
  return { text, only, gaps: gapsBlank(before.text, before.elements) };
}

// Whether a page's elements mapped to the file show what the check asks (a page without any
// does not show the file).
export function pageShows(check: FileCheck, elements: MappedElement[]): boolean {
  const { text, only } = check;
  if (elements.length === 0) return true;
  if (check.gaps && !gapsBlank(text, elements)) return false;
  return elements.every((e) => (only !== undefined && !only.has(e.id)) || agrees(text, e));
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

  step(): WaitStep {
    if (this.fetches >= MAX_FETCHES) return "late";
    if (++this.polls < FETCH_POLLS) return "rest";
    this.polls = 0;
    this.fetches++;
    return "fetch";
  }
}
