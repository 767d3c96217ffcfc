import { chunkMarkdownToHtml, elementHtmlToMarkdown } from "../../src/editor/convert";

describe("chunkMarkdownToHtml", () => {
  it.each([
    ["heading", "# Title", "<h1>Title</h1>"],
    ["heading level 3", "### Three", "<h3>Three</h3>"],
    ["quote lines make one element", "> a\n> b", "<blockquote>a\nb</blockquote>"],
    ["line break in a paragraph", "line1\nline2", "<p>line1<br>\nline2</p>"],
    ["lists switching kind", "- a\n1. b", "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>"],
    ["blank text", "  \n\t ", ""],
    ["paragraph followed by a list", "Intro\n- a", "<p>Intro<br>\n<ul><br>\n<li>a</li><br>\n</ul></p>"],
    ["CR LF", "a\r\n\r\nb", "<p>a</p>\n\n<p>b</p>"],
    ["fenced code escaped", "```js\n if (a < b) {}\n```", '<pre><code class="language-js">if (a &lt; b) {}</code></pre>'],
    ["fenced code without language", "```\nx\n```", '<pre><code class="language-text">x</code></pre>'],
    ["inline code", "use `a<b` here", "<p>use <code>a&lt;b</code> here</p>"],
    ["image then link", "![Cat](c.png) [Home](/)", '<p><img src="c.png" alt="Cat"> <a href="/">Home</a></p>'],
    ["strong and emphasis", "**b** __c__ *d* _e_", "<p><strong>b</strong> <strong>c</strong> <em>d</em> <em>e</em></p>"],
    ["rule", "a\n\n---", "<p>a</p>\n\n<hr>"],
    ["multi-byte text", "Café 😀", "<p>Café 😀</p>"],
    ["dollar signs stay", "**$1**", "<p><strong>$1</strong></p>"],
  ])("%s", (_name, markdown, html) => {
    expect(chunkMarkdownToHtml(markdown)).toBe(html);
  });
});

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

  // The line feeds between the list items that the first converter writes stay between them.
  it.each([
    ["- a\n- b", "- a\n\n- b"],
    ["1. a\n2. b", "1. a\n\n2. b"],
  ])("list %j comes back as %j", (markdown, back) => {
    expect(elementHtmlToMarkdown(chunkMarkdownToHtml(markdown))).toBe(back);
  });

  it.each(["# Title", "a **b** *c* `d` [e](/f)", "> q", "Café 😀"])(
    "round trip of %j",
    (markdown) => {
      expect(elementHtmlToMarkdown(chunkMarkdownToHtml(markdown))).toBe(markdown);
    },
  );
});
