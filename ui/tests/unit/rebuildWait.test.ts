import { shownText } from "../../src/canvas/tableCells";
import {
  fileCheck,
  FETCH_POLLS,
  FetchSchedule,
  MAX_FETCHES,
  pageElements,
  pageShows,
  shownMarkdown,
  type MappedElement,
} from "../../src/views/editor/rebuildWait";

// The page built from `text`: one element per block (blocks are parted by blank lines), its range
// the block's, showing the block as the service renders it.
function builtFrom(text: string): MappedElement[] {
  const out: MappedElement[] = [];
  let at = 0;
  for (const block of text.split("\n\n")) {
    const trimmed = block.replace(/\n+$/, "");
    if (trimmed !== "") out.push({ id: `b${out.length}`, start: at, end: at + trimmed.length, text: shownMarkdown(trimmed) });
    at += block.length + 2;
  }
  return out;
}

const MARKET = "# Market\n\n| Day | Hours |\n| --- | --- |\n| Sunday | 10-4 |\n\nPark behind the bakery.\n";
const SAVED = MARKET.replace("Sunday", "Sundays");
const BY_HAND = SAVED.replace("Park behind", "Park right behind");

describe("whether a page shows a file's new text", () => {
  it.each([
    ["the page patched or built from the new text", BY_HAND, builtFrom(BY_HAND), true],
    ["the page of the text before: a word added", BY_HAND, builtFrom(SAVED), false],
    ["the page of the text before: a word replaced by one as long", SAVED.replace("bakery", "church"), builtFrom(SAVED), false],
    ["the page of the text before: a table cell edited", SAVED.replace("10-4", "10-5"), builtFrom(SAVED), false],
    ["the page of the text before: a block added at the end", `${SAVED}\nBring a bag.\n`, builtFrom(SAVED), false],
    ["the page of the text before: a block added at the start", `Welcome.\n\n${SAVED}`, builtFrom(SAVED), false],
    ["the page of the text before: the file cut short", "# Market\n", builtFrom(SAVED), false],
    ["the page built after a block was added at the end", `${SAVED}\nBring a bag.\n`, builtFrom(`${SAVED}\nBring a bag.\n`), true],
    // The page shows the same, and every range still holds its block.
    ["a line break inside a paragraph in place of a space", SAVED.replace("Park behind", "Park\nbehind"), builtFrom(SAVED), true],
    // Text no block shows (a link definition) added where no element maps.
    ["a link definition added at the end", `${SAVED}\n[bakery]: https://example.org\n`, builtFrom(SAVED), true],
  ])("%s", (_name, text, page, shows) => {
    const check = fileCheck("index.md", text, { text: SAVED, elements: builtFrom(SAVED) });
    expect(pageShows(check, page)).toBe(shows);
  });

  // The heading's element showed text of its own before the change (an edit the page kept);
  // the table and the paragraph showed the file's text.
  const own = (page: MappedElement[]) => page.map((e) => (e.id === "b0" ? { ...e, text: "Our Market" } : e));

  it.each([
    ["an element that did not show the file's text is not waited for", own(builtFrom(BY_HAND)), true],
    ["the others still are", own(builtFrom(SAVED)), false],
  ])("%s", (_name, page, shows) => {
    const check = fileCheck("index.md", BY_HAND, { text: SAVED, elements: own(builtFrom(SAVED)) });
    expect(pageShows(check, page)).toBe(shows);
  });

  it.each([
    ["the page of the text before", builtFrom(SAVED), false],
    ["the page built from the new text", builtFrom(BY_HAND), true],
    ["a page whose element shows other text", builtFrom(BY_HAND).map((e) => ({ ...e, text: `${e.text}!` })), false],
    ["a page without an element of the file", [], true],
  ])("with nothing known of the page before, every element counts: %s", (_name, page, shows) => {
    expect(pageShows(fileCheck("index.md", BY_HAND), page)).toBe(shows);
  });
});

// An HTML source as the service maps it: each top element of the body, its range the
// element's content, showing what the browser shows of it.
function builtFromHtml(text: string): MappedElement[] {
  const shown = [...new DOMParser().parseFromString(text, "text/html").body.children].map((el) => shownText(el));
  return [...text.matchAll(/<(h1|table|p)>([\s\S]*?)<\/\1>/g)].map((m, i) => {
    const start = m.index + m[1]!.length + 2;
    return { id: `e${i}`, start, end: start + m[2]!.length, text: shown[i]! };
  });
}

const STALL = `<!doctype html>
<html>
<head><title>Market</title></head>
<body>
<h1>Market Days</h1>
<table>
    <tr><td>Sunday</td><td>10-4</td></tr>
</table>
<p>Open every week.</p>
</body>
</html>
`;

describe("whether a page shows an HTML source's new text: read as HTML, not as Markdown", () => {
  it.each([
    ["the page built from the new text", STALL.replace("every week", "every other week"), "new", true],
    ["the page of the text before: a word added", STALL.replace("every week", "every other week"), "before", false],
    ["the page of the text before: a table cell edited", STALL.replace("10-4", "10-5"), "before", false],
    ["the page of the text before: asterisks added", STALL.replace("every week", "*every* week"), "before", false],
    ["the page of the text before: an element added at the end of the body", STALL.replace("</body>", "<p>Bring a bag.</p>\n</body>"), "before", false],
    // The rows are indented as Markdown code would be, and the head before the first element shows nothing.
    ["the page built after the title in the head changed", STALL.replace("<title>Market", "<title>Market Days Out"), "new", true],
    ["the page built after a table cell was edited", STALL.replace("10-4", "10-5"), "new", true],
  ])("%s", (_name, text, page, shows) => {
    const check = fileCheck("market.html", text, { text: STALL, elements: builtFromHtml(STALL) });
    expect(check.html).toBe(true);
    expect(pageShows(check, builtFromHtml(page === "new" ? text : STALL))).toBe(shows);
  });

  // Read as Markdown, the head would show its title and the indented rows their tags.
  it("with nothing known of the page before, the page built from the new text shows it", () => {
    const text = STALL.replace("10-4", "10-5");
    expect(pageShows(fileCheck("market.html", text), builtFromHtml(text))).toBe(true);
    expect(pageShows(fileCheck("market.html", text), builtFromHtml(STALL))).toBe(false);
  });

  it("reads a file named .htm, in any case, as HTML and every other as Markdown", () => {
    expect(["a.htm", "b/C.HTML", "index.md", "notes.txt"].map((f) => fileCheck(f, "").html)).toEqual([true, true, false, false]);
  });
});

describe("the mapped elements of a fetched page", () => {
  it("reads each element of the file with its range and the text it shows, as the canvas would", () => {
    const page =
      "<!doctype html><html><head><title>x</title><script>tailwind.config = {};</script></head><body class=\"m\">" +
      '<div id="s-1-0" data-source-file="index.md" data-source-start="0" data-source-end="8"><h1>Market</h1></div>' +
      '<div id="s-2-0" data-source-file="other.md" data-source-start="0" data-source-end="5"><p>Other</p></div>' +
      '<div id="s-1-1" data-source-file="index.md" data-source-start="10" data-source-end="33"><p>Park <em>behind</em> it<script>x()</script></p></div>' +
      '<div id="loose" data-source-file="index.md"><p>No range</p></div>' +
      "</body></html>";
    expect(pageElements(page, "index.md")).toEqual([
      { id: "s-1-0", start: 0, end: 8, text: "Market\n" },
      { id: "s-1-1", start: 10, end: 33, text: "Park behind it\n" },
    ]);
  });
});

describe("fetching the page while the editor waits", () => {
  it("fetches on every so many polls, so many times, then is late until it starts again", () => {
    const schedule = new FetchSchedule();
    const steps = Array.from({ length: FETCH_POLLS * MAX_FETCHES + 2 }, () => schedule.step());
    const rest = Array<string>(FETCH_POLLS - 1).fill("rest");
    expect(steps).toEqual([...Array.from({ length: MAX_FETCHES }, () => [...rest, "fetch"]).flat(), "late", "late"]);
    schedule.restart();
    expect(Array.from({ length: FETCH_POLLS }, () => schedule.step())).toEqual([...rest, "fetch"]);
  });

  it("counts a fetch made out of turn (the page shown) as one of them, the next one so many polls later", () => {
    const schedule = new FetchSchedule();
    schedule.step();
    schedule.fetched();
    const steps = Array.from({ length: FETCH_POLLS * (MAX_FETCHES - 1) + 1 }, () => schedule.step());
    expect(steps.slice(0, FETCH_POLLS)).toEqual([...Array<string>(FETCH_POLLS - 1).fill("rest"), "fetch"]);
    expect(steps.filter((s) => s === "fetch")).toHaveLength(MAX_FETCHES - 1);
    expect(steps.at(-1)).toBe("late");
  });
});
