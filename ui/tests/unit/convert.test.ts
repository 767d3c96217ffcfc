import { elementHtmlToMarkdown } from "../../src/editor/convert";
import { markdownToHtml } from "../../src/editor/markdown";

describe("elementHtmlToMarkdown", () => {
  it.each([
    ["heading", "<h2>Title</h2>", "## Title"],
    ["ordered list trims items", "<ol><li> a </li><li>b</li></ol>", "1. a\n2. b"],
    ["unordered list keeps items", "<ul><li> x </li><li>y</li></ul>", "-  x \n- y"],
    ["paragraphs and entities", "<p>a &amp; b</p><p>c</p>", "a & b\n\nc"],
    ["code block", "<pre><code>x &lt; 1</code></pre>", "```\nx < 1\n```"],
    ["quote", "<blockquote>a\n  b</blockquote>", "> a\n> b"],
    ["inline marks", "<p><b>B</b> <em>e</em> <code>c</code></p>", "**B** *e* `c`"],
    ["link", '<a class="x" href="/a">A</a>', "[A](/a)"],
    ["images in both attribute orders", '<img alt="a" src="s.png"><img src="t.png" alt="b"/><img src="u.png">', "![a](s.png)![b](t.png)![](u.png)"],
    ["script and style removed", "<script>x()</script><style>p{}</style><p>t</p>", "t"],
    ["containers and breaks", "<div>a<br>b</div><hr><span>c</span>", "a\nb\n\n---\nc"],
    ["blank", " \n ", ""],
  ])("%s", (_name, html, markdown) => {
    expect(elementHtmlToMarkdown(html)).toBe(markdown);
  });

  // The line feeds between the list items that the renderer writes stay between them.
  it.each([
    ["- a\n- b", "- a\n\n- b"],
    ["1. a\n2. b", "1. a\n\n2. b"],
  ])("list %j comes back as %j", (markdown, back) => {
    expect(elementHtmlToMarkdown(markdownToHtml(markdown))).toBe(back);
  });

  it.each(["# Title", "a **b** *c* `d` [e](/f)", "> q", "Café 😀"])(
    "round trip of %j",
    (markdown) => {
      expect(elementHtmlToMarkdown(markdownToHtml(markdown))).toBe(markdown);
    },
  );
});
