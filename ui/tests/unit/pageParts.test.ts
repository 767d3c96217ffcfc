import { familiesOfFontLink, pagePathForFolder, serialisePage, splitPage } from "../../src/editor/pageParts";

describe("splitPage", () => {
  it("takes body class, body, styles, configuration script and font links", () => {
    const page = `<!DOCTYPE html><HTML><head>
<script src="x.js">tailwind.config = {a: 1}</script>
<script>var other = 1;</script>
<script>
  tailwind.config = {"theme":{}};
</script>
<STYLE>h1{color:red}</STYLE><style media="print">p{}</style>
<link href="https://fonts.example/css2?family=Inter&amp;family=DM+Sans:wght@400" rel="stylesheet">
<link rel="icon" href="/i.png">
</head><BODY id="b" class="bg-white font-sans" data-x='1'><main>Hi</main></Body></HTML>`;
    const parts = splitPage(page);
    expect(parts).toEqual({
      bodyClass: "bg-white font-sans",
      bodyHtml: "<main>Hi</main>",
      styleText: "h1{color:red}\np{}",
      configScript: 'tailwind.config = {"theme":{}};\n',
      fontLinks: ['<link href="https://fonts.example/css2?family=Inter&amp;family=DM+Sans:wght@400" rel="stylesheet">'],
    });
    expect(familiesOfFontLink(parts.fontLinks[0]!)).toEqual(["Inter", "DM Sans"]);
  });

  it.each([
    ["single-quoted class gives none", "<body class='a'><p>x</p></body>", "", "<p>x</p>"],
    ["no body: the whole text", "<p>x</p>", "", "<p>x</p>"],
    ["body without end tag: the whole text", "<body class=\"c\"><p>x</p>", "c", "<body class=\"c\"><p>x</p>"],
  ])("%s", (_name, page, bodyClass, bodyHtml) => {
    const parts = splitPage(page);
    expect([parts.bodyClass, parts.bodyHtml, parts.configScript]).toEqual([bodyClass, bodyHtml, null]);
  });
});

describe("serialisePage", () => {
  const baseline = `<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN"><html lang="en"><head><title>T</title><style>a{}</style><script>tailwind.config = {};</script></head><body class="old" data-k="1"><p>old</p><style>b{}</style></body></html>`;
  it.each([
    ["canvas body class wins", "new", "h1{color:red}", '<html lang="en"><head><title>T</title><script>tailwind.config = {};</script><style>h1{color:red}</style></head><body class="new" data-k="1"><h1>Hi</h1></body></html>'],
    ["page class kept, blank CSS gives no style", "", "  ", '<html lang="en"><head><title>T</title><script>tailwind.config = {};</script></head><body class="old" data-k="1"><h1>Hi</h1></body></html>'],
  ])("%s", (_name, frameClass, css, expected) => {
    expect(serialisePage(baseline, "<h1>Hi</h1>", frameClass, css)).toBe("<!doctype html>\n" + expected);
  });

  it("a page without a body class gets none", () => {
    expect(serialisePage("<html><body><p>a</p></body></html>", "<p>b</p>", "", "")).toBe(
      "<!doctype html>\n<html><head></head><body><p>b</p></body></html>",
    );
  });
});

it.each([
  [null, "index.html"],
  ["", "index.html"],
  ["blog", "blog/index.html"],
])("page of folder %j is %s", (folder, path) => {
  expect(pagePathForFolder(folder)).toBe(path);
});
