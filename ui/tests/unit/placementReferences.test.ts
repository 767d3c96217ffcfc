import { markdownToHtml } from "../../src/editor/markdown";
import { htmlReference, placeCanvasText, renderings } from "../../src/editor/placement";
import { placed, typing } from "./placementCases";


describe("htmlReference: a reference of HTML text as a browser reads it", () => {
  it.each([
    ["&amp;", 5, "&"],
    ["&#150;", 6, "\u2013"],
    ["&#150 b", 5, "\u2013"],
    ["&#x80;", 6, "\u20ac"],
    ["&#129;", 6, "\u0081"],
    ["&#159;", 6, "\u0178"],
    ["&#0;", 4, "\ufffd"],
    ["&#55296;", 8, "\ufffd"],
    ["&#1114112;", 10, "\ufffd"],
    ["&#99999999999999999999;", 23, "\ufffd"],
    ["&#8212 and", 6, "\u2014"],
    ["&copy b", 5, "\u00a9"],
    ["&copyright;", 5, "\u00a9"],
    ["&lt b", 3, "<"],
    ["&notin;", 7, "\u2209"],
    ["&notit;", 4, "\u00ac"],
  ])("%s", (text, length, shown) => {
    expect(htmlReference(text, 0)).toEqual({ length, text: shown });
  });

  it.each([["& b"], ["&mdash b"], ["&#;"], ["&#x;"], ["&hellip"]])("%s is a plain ampersand", (text) => {
    expect(htmlReference(text, 0)).toBeNull();
  });

  it("reads no reference past the end it is given", () => {
    expect(htmlReference("a &copy;", 2, 6)).toBeNull();
    expect(htmlReference("a &copy;", 2, 7)).toEqual({ length: 5, text: "\u00a9" });
  });
});

describe("placeCanvasText: text next to character references lands as typed", () => {
  it.each([
    ["Markdown, a Windows-1252 number (shown as that control character)", "a &#150; b end", typing("end", "ends"), true, "a &#150; b ends"],
    ["Markdown, a letter deleted after &#150;", "a &#150; bakery end", typing("bakery", "baery"), true, "a &#150; baery end"],
    ["Markdown, &#128; and &#159;", "x &#128; y &#159; z", typing(" z", " zz"), true, "x &#128; y &#159; zz"],
    ["Markdown, an 8-digit number", "x &#12345678; y", typing(" y", " yo"), true, "x &#12345678; yo"],
    ["Markdown, &copy without ; is text", "x &copy y", typing("y</p>", "yz</p>"), true, "x &copy yz"],
    ["Markdown, &amp;", "x &amp; y", typing("y", "yz"), true, "x &amp; yz"],
    ["raw HTML in Markdown, &copy without ;", "<p>x &copy bakery y</p>", typing("bakery", "baery"), true, "<p>x &copy baery y</p>"],
    ["raw HTML in Markdown, &lt and &#8212 without ;", "<p>&lt b &#8212 c</p>", typing(" c", " cd"), true, "<p>&lt b &#8212 cd</p>"],
    ["raw HTML in Markdown, &#150;", "<p>a &#150; b</p>", typing(" b", " bc"), true, "<p>a &#150; bc</p>"],
    ["an .html source, &copyright", "<p>&copyright b</p>", typing(" b", " bc"), false, "<p>&copyright bc</p>"],
    ["an .html source, &#128; to &#159;", "<p>&#128;&#133;&#159; x</p>", typing(" x", " xy"), false, "<p>&#128;&#133;&#159; xy</p>"],
    ["an .html source, a reference in an attribute stays", '<p title="&copy=1">a b</p>', typing("a b", "a bc"), false, '<p title="&copy=1">a bc</p>'],
    ["an .html source, typed before &lt", "<p>a &lt b</p>", typing("a ", "a x "), false, "<p>a x &lt b</p>"],
  ])("%s", (_name, source, edit, markdown, want) => {
    expect(placed(source, edit, markdown)).toBe(want);
  });
});

describe("placeCanvasText: the work for one change is bounded", () => {
  const words = (n: number) => Array.from({ length: n }, (_, i) => ["park", "bake", "yard", "lock"][i % 4]).join(" ");
  // The block rendered to check the edits of one change, and the outcome.
  function measured(source: string, edit: (html: string) => string, markdown: boolean) {
    const before = markdown ? markdownToHtml(source) : source;
    renderings.count = 0;
    const r = placeCanvasText(source, before, edit(before), { markdown });
    return { renderings: renderings.count, chunk: r.whole || r.refused.length > 0 ? "refused" : r.chunk };
  }

  it("a change no edit can give, after 2,000 characters the page does not show, is refused within the budget", () => {
    // The heading's attributes are source the page does not show, each character a place.
    const classes = Array.from({ length: 400 }, (_, i) => `.c${i}`).join(" ");
    const r = measured(`# Title {#t ${classes}}\n- [ ] done`, (html) => html.replace(/(<input[^>]*>)/, "$1x"), true);
    expect(r.chunk).toBe("refused");
    expect(r.renderings).toBeLessThanOrEqual(41);
  });

  it("a \">\" inside a quoted attribute does not end its tag: typing after 3,000 such characters takes 2 renderings", () => {
    const source = `<p title="${"a>".repeat(1500)}">${words(300)} bakery end</p>`;
    const deleted = measured(source, typing("bakery", "baery"), false);
    expect(deleted.chunk).toBe(source.replace("bakery", "baery"));
    expect(deleted.renderings).toBeLessThanOrEqual(2);
    const typed = measured(source, typing('">park', '">x park'), false);
    expect(typed.chunk).toBe(source.replace('">park', '">x park'));
    expect(typed.renderings).toBeLessThanOrEqual(2);
  });

  it("200 shown characters the placement reads as a tag (in a textarea) are passed over: a letter deleted 15 KB later takes 2 renderings", () => {
    const source = `<div><textarea><b title="${"x".repeat(200)}"></textarea> ${words(3000)} bakery end</div>`;
    const r = measured(source, typing("bakery", "baery"), false);
    expect(r.chunk).toBe(source.replace("bakery", "baery"));
    expect(r.renderings).toBeLessThanOrEqual(2);
  });

  it("text the source does not give (a footnote's number, its list's label) is passed over, and what follows is found again", () => {
    const source = "A line with a footnote[^1] call.\n\n[^1]: The note.";
    const r = measured(source, typing("<p>The note", "<p>xThe note"), true);
    expect(r.chunk).toBe("A line with a footnote[^1] call.\n\n[^1]: xThe note.");
    expect(r.renderings).toBeLessThanOrEqual(2);
  });

  it.each([
    ["a paragraph of 7.5 KB with &#150;", `${words(750)} &#150; ${words(750)} bakery end`],
    ["a raw HTML paragraph of 3 KB with &copy", `<p>${words(300)} &copy ${words(300)} bakery end</p>`],
  ])("%s: a letter deleted near its end is placed after at most 2 renderings", (_name, source) => {
    const r = measured(source, typing("bakery", "baery"), true);
    expect(r.chunk).toBe(source.replace("bakery", "baery"));
    expect(r.renderings).toBeLessThanOrEqual(2);
  });
});
