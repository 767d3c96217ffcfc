import { shownText } from "../../src/canvas/tableCells";

describe("shownText", () => {
  const element = (html: string) => {
    const div = document.createElement("div");
    div.innerHTML = html;
    return div;
  };

  it.each([
    ["a cell ends a line, a row another", "<table><tr><td>Rye</td><td>12</td></tr></table>", "Rye\n12\n\n"],
    ["header cells too", "<table><thead><tr><th>A</th><th>B</th></tr></thead></table>", "A\nB\n\n"],
    ["inline markup in a cell adds nothing", "<table><tr><td><em>a</em> b</td></tr></table>", "a b\n\n"],
    ["a paragraph and a list item each end a line", "<p>a <strong>b</strong></p><ul>\n<li>c</li>\n</ul>", "a b\n\nc\n\n"],
    ["list items as the canvas holds them (no white space between)", "<ul><li>a</li><li>b</li></ul>", "a\nb\n"],
    ["a line break ends a line", "<p>a<br>b</p>", "a\nb\n"],
  ])("%s", (_name, html, want) => {
    expect(shownText(element(html))).toBe(want);
  });
});
