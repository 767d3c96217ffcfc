import {
  canvasAddress,
  canvasCss,
  canvasMarkup,
  canvasSrcset,
  fallBackToSite,
  restoreAddresses,
  restoreAddressesIn,
} from "../../src/editor/projectAddresses";
import { serialisePage } from "../../src/editor/pageParts";
import { innerHtmlWithOriginals, sanitizePageHtml } from "../../src/editor/sanitize";

const P = "kelvo-project://files";
// The marker with this run's token, written as "#M=" for comparing.
const marked = (text: string) => text.replace(/#kelvo-original-[0-9a-f]{8}=/g, "#M=");

describe("canvasAddress", () => {
  it.each([
    ["relative to the page's folder", "images/cat.png", "blog/index.html", `${P}/blog/images/cat.png`],
    ["dot segment", "./cat.png", "blog/index.html", `${P}/blog/cat.png`],
    ["parent segment", "../common/a.png", "blog/post/index.html", `${P}/blog/common/a.png`],
    ["root-relative", "/img/a.png", "blog/index.html", `${P}/img/a.png`],
    ["cannot climb above the site", "../../../etc/passwd", "index.html", `${P}/etc/passwd`],
    ["the query kept, the fragment dropped", "a.png?v=2#x", "index.html", `${P}/a.png?v=2`],
    ["blanks and non-ASCII percent-encoded", "my pics/café.png", "index.html", `${P}/my%20pics/caf%C3%A9.png`],
    ["CSS syntax characters encoded", "a(1)'.png", "index.html", `${P}/a%281%29%27.png`],
  ])("%s", (_name, value, page, prefix) => {
    const made = canvasAddress(value, page);
    expect(marked(made).startsWith(prefix + "#M=")).toBe(true);
    expect(restoreAddresses(made)).toBe(value);
  });

  it.each([
    ["absolute web address", "https://cdn.example/a.png"],
    ["network-path address", "//cdn.example/a.png"],
    ["backslash network path", "\\\\cdn.example/a.png"],
    ["inline data", "data:image/png;base64,AAAA"],
    ["bare fragment", "#top"],
    ["empty", ""],
    ["the site's root alone", "/"],
  ])("%s stays as it is", (_name, value) => {
    expect(canvasAddress(value, "blog/index.html")).toBe(value);
  });

  it("the published site keeps the query", () => {
    const made = canvasAddress("a.png?v=2", "blog/index.html", "https://ada.kelvo.example");
    expect(marked(made).startsWith("https://ada.kelvo.example/blog/a.png?v=2#M=")).toBe(true);
    expect(restoreAddresses(made)).toBe("a.png?v=2");
  });
});

describe("canvasSrcset", () => {
  it.each([
    ["two candidates", "a.png 1x, b.png 2x"],
    ["no blank after the comma", "a.png 1x,b.png 2x"],
    ["trailing comma closes an entry", "a.png, b.png 2x"],
    ["absolute ones kept", "https://cdn.example/a.png 480w, small.png 320w"],
  ])("%s: every relative address rewritten, the rest kept, restored exactly", (_name, value) => {
    const made = canvasSrcset(value, "blog/index.html");
    const relative = value.split(/[\s,]+/).filter((t) => /\.png$/.test(t) && !t.startsWith("https:"));
    for (const address of relative) expect(marked(made)).toContain(`${P}/blog/${address}#M=${address}`);
    expect(made).toContain(value.includes("https:") ? "https://cdn.example/a.png 480w" : "");
    expect(restoreAddresses(made)).toBe(value);
  });
});

describe("canvasCss", () => {
  it.each([
    ["unquoted", "div{background:url(bg.png)}", `url(${P}/blog/bg.png#`],
    ["double-quoted", 'div{background-image:url( "img/b g.png" )}', `url("${P}/blog/img/b%20g.png#`],
    ["single-quoted", "div{background:url('/x.webp') no-repeat}", `url('${P}/x.webp#`],
  ])("%s", (_name, css, want) => {
    const made = canvasCss(css, "blog/index.html");
    expect(made).toContain(want);
    expect(restoreAddresses(made)).toBe(css.replace(/url\(\s*(['"]?)(.*?)\1\s*\)/, "url($1$2$1)"));
  });

  it("absolute and inline addresses untouched", () => {
    const css = "a{background:url(https://x.example/a.png)} b{background:url(data:image/png;base64,AA)}";
    expect(canvasCss(css, "index.html")).toBe(css);
  });
});

describe("canvasMarkup and the way back", () => {
  const page = [
    '<p id="c1" data-source-file="index.md" data-source-start="0" data-source-end="9"><img src="images/cat.png" alt="Cat"></p>',
    '<picture><source srcset="a.webp 1x, b.webp 2x"><img src="https://cdn.example/x.png"></picture>',
    '<video poster="poster.jpg" src="clip.mp4"></video>',
    '<div style="background-image: url(&quot;bg.png&quot;)">x</div>',
    '<a href="other.html">link</a>',
  ].join("");

  it("rewrites pictures, media and backgrounds for the canvas; links and web addresses stay", () => {
    const doc = document.createElement("div");
    doc.innerHTML = canvasMarkup(sanitizePageHtml(page), "blog/index.html");
    expect(doc.querySelector("#c1 img")!.getAttribute("src")).toMatch(/^kelvo-project:\/\/files\/blog\/images\/cat\.png#/);
    expect(doc.querySelector("source")!.getAttribute("srcset")).toMatch(
      /^kelvo-project:\/\/files\/blog\/a\.webp#\S+ 1x, kelvo-project:\/\/files\/blog\/b\.webp#\S+ 2x$/,
    );
    expect(doc.querySelector("picture img")!.getAttribute("src")).toBe("https://cdn.example/x.png");
    expect(doc.querySelector("video")!.getAttribute("poster")).toMatch(/^kelvo-project:\/\/files\/blog\/poster\.jpg#/);
    expect(doc.querySelector("video")!.getAttribute("src")).toMatch(/^kelvo-project:\/\/files\/blog\/clip\.mp4#/);
    expect(doc.querySelector("div[style]")!.getAttribute("style")).toContain("kelvo-project://files/blog/bg.png#");
    expect(doc.querySelector("a")!.getAttribute("href")).toBe("other.html");
  });

  it("the source side and the saved page get the page's own addresses back", () => {
    const shown = canvasMarkup(sanitizePageHtml(page), "blog/index.html");
    const holder = document.createElement("div");
    holder.innerHTML = shown;
    expect(innerHtmlWithOriginals(holder.querySelector("#c1")!)).toBe('<img src="images/cat.png" alt="Cat">');

    const css = canvasCss("#c1{background:url(bg.png)}", "blog/index.html");
    const saved = serialisePage("<html><head></head><body></body></html>", shown, "", restoreAddresses(css));
    expect(saved).not.toContain("kelvo-project");
    expect(saved).not.toContain("kelvo-original");
    expect(saved).toContain('<img src="images/cat.png" alt="Cat">');
    expect(saved).toContain('srcset="a.webp 1x, b.webp 2x"');
    expect(saved).toContain('<video poster="poster.jpg" src="clip.mp4"></video>');
    expect(saved).toContain("#c1{background:url(bg.png)}");
  });

  it("an address with markup characters is restored as text, escaped by the serialiser", () => {
    const holder = document.createElement("div");
    holder.innerHTML = canvasMarkup('<img src="a.png?x=1&amp;y=&quot;2&quot;">', "index.html");
    restoreAddressesIn(holder);
    expect(holder.querySelector("img")!.getAttribute("src")).toBe('a.png?x=1&y="2"');
    expect(holder.innerHTML).toBe('<img src="a.png?x=1&amp;y=&quot;2&quot;">');
  });

  it("an address the user changed in the canvas is kept as it is", () => {
    const holder = document.createElement("div");
    holder.innerHTML = canvasMarkup('<img src="old.png">', "index.html");
    holder.querySelector("img")!.setAttribute("src", "new.png");
    restoreAddressesIn(holder);
    expect(holder.innerHTML).toBe('<img src="new.png">');
  });
});

describe("fallBackToSite", () => {
  it("a picture the folder lacks is drawn from the published site and still saved as the page had it", () => {
    const holder = document.createElement("div");
    holder.innerHTML = canvasMarkup('<img src="images/cat.png" srcset="cat2.png 2x">', "blog/index.html");
    const img = holder.querySelector("img")!;
    expect(fallBackToSite(img, "https://ada.kelvo.example")).toBe(true);
    expect(img.getAttribute("src")).toMatch(/^https:\/\/ada\.kelvo\.example\/blog\/images\/cat\.png#/);
    expect(img.getAttribute("srcset")).toMatch(/^https:\/\/ada\.kelvo\.example\/blog\/cat2\.png#\S+ 2x$/);
    // Once only: a failed site copy does not loop.
    expect(fallBackToSite(img, "https://ada.kelvo.example")).toBe(false);
    restoreAddressesIn(holder);
    expect(holder.innerHTML).toBe('<img src="images/cat.png" srcset="cat2.png 2x">');
  });

  it("a page's own address that holds the marker's words is saved as it came", () => {
    const own = "https://cdn.example/a.png#kelvo-original=..%2Fsecret";
    const holder = document.createElement("div");
    holder.innerHTML = canvasMarkup(`<img src="${own}">`, "index.html");
    restoreAddressesIn(holder);
    expect(holder.querySelector("img")!.getAttribute("src")).toBe(own);
    expect(restoreAddresses(`url(${own})`)).toBe(`url(${own})`);
  });

  it("nothing without a known site", () => {
    const holder = document.createElement("div");
    holder.innerHTML = canvasMarkup('<img src="a.png">', "index.html");
    expect(fallBackToSite(holder.querySelector("img")!, null)).toBe(false);
  });
});
