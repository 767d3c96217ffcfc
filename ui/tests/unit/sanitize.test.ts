import {
  addressScheme,
  innerHtmlWithOriginals,
  restoreInertElements,
  sanitizePageHtml,
  srcsetAddresses,
} from "../../src/editor/sanitize";

const parsed = (html: string) => {
  const t = document.createElement("template");
  t.innerHTML = sanitizePageHtml(html);
  return t.content;
};

describe("script addresses are dropped whatever their spelling", () => {
  const spellings = [
    ["leading space", " javascript:parent.leak()"],
    ["upper case", "JavaScript:parent.leak()"],
    ["tab entity", "java&#9;script:parent.leak()"],
    ["line feed", "java\nscript:parent.leak()"],
    ["carriage return entity", "java&#13;script:parent.leak()"],
    ["hex entity", "&#x6A;avascript:parent.leak()"],
    ["leading control characters", "&#1;&#31;javascript:parent.leak()"],
    ["vbscript", "vbscript:msgbox(1)"],
    ["html data", "data:text/html,<script>parent.leak()</script>"],
    ["svg data in a link", "data:image/svg+xml,<svg onload=parent.leak()>"],
    ["unknown scheme", "kelvo-app:open"],
  ];
  // An image may be drawn from inline SVG data (an image never runs script); a srcset entry
  // ends at white space, as the browser splits it, so a split scheme is only a relative path there.
  const imageOnly = ["svg data in a link"];
  const srcsetSplit = ["tab entity", "line feed", "carriage return entity"];
  const places: [string, (v: string) => string, string, string, string[]?][] = [
    ["a href", (v) => `<a id="t" href="${v}">x</a>`, "a", "href"],
    ["form action", (v) => `<form id="t" action="${v}"><button>go</button></form>`, "form", "action"],
    ["button formaction", (v) => `<button id="t" formaction="${v}">go</button>`, "button", "formaction"],
    ["svg xlink:href", (v) => `<svg><a id="t" xlink:href="${v}"><text>x</text></a></svg>`, "a", "xlink:href"],
    ["area href", (v) => `<map><area id="t" href="${v}"></map>`, "area", "href"],
    ["img src", (v) => `<img id="t" src="${v}">`, "img", "src", imageOnly],
    ["img srcset", (v) => `<img id="t" srcset="/a.png 1x, ${v} 2x">`, "img", "srcset", [...imageOnly, ...srcsetSplit]],
    ["video poster", (v) => `<video id="t" poster="${v}"></video>`, "video", "poster", imageOnly],
  ];
  for (const [placeName, make, tag, attr, skip = []] of places) {
    it.each(spellings.filter(([name]) => !skip.includes(name!)))(`${placeName}: %s`, (_name, value) => {
      const el = parsed(make(value)).querySelector(`${tag}#t`);
      expect(el).not.toBeNull();
      expect(el!.hasAttribute(attr)).toBe(false);
    });
  }
});

describe("allowed addresses survive", () => {
  it.each([
    ["https", '<a href="https://site.example/x?a=1&amp;b=2">x</a>', "a", "href", "https://site.example/x?a=1&b=2"],
    ["http with spaces around", '<a href="  http://site.example/ ">x</a>', "a", "href", "  http://site.example/ "],
    ["mailto", '<a href="mailto:ada@site.example">x</a>', "a", "href", "mailto:ada@site.example"],
    ["tel", '<a href="tel:+441234">x</a>', "a", "href", "tel:+441234"],
    ["relative path", '<a href="/blog/index.html">x</a>', "a", "href", "/blog/index.html"],
    ["fragment", '<a href="#top">x</a>', "a", "href", "#top"],
    ["path with a colon later", '<a href="notes/a:b.html">x</a>', "a", "href", "notes/a:b.html"],
    ["data image in img", '<img src="data:image/gif;base64,R0lGOD=">', "img", "src", "data:image/gif;base64,R0lGOD="],
    ["srcset with a data image", '<img srcset="data:image/png;base64,AA,BB 1x, /b.png 2x">', "img", "srcset", "data:image/png;base64,AA,BB 1x, /b.png 2x"],
    ["form to https", '<form action="https://site.example/f"></form>', "form", "action", "https://site.example/f"],
  ])("%s", (_name, html, tag, attr, value) => {
    expect(parsed(html).querySelector(tag)!.getAttribute(attr)).toBe(value);
  });

  it("a data address other than an image is dropped from an img", () => {
    expect(parsed('<img src="data:text/html,x">').querySelector("img")!.hasAttribute("src")).toBe(false);
  });
});

describe("scripts and event attributes", () => {
  it.each([
    ["script element", '<p id="k">a</p><script>parent.leak()</script>', '<p id="k">a</p>'],
    ["svg script", '<svg><script>parent.leak()</script><circle r="1"></circle></svg>', '<svg><circle r="1"></circle></svg>'],
    ["onerror", '<img src="/x.png" onerror="parent.leak()">', '<img src="/x.png">'],
    ["upper-case onclick", '<p ONCLICK="parent.leak()">a</p>', "<p>a</p>"],
    ["svg onload", '<svg onload="parent.leak()"></svg>', "<svg></svg>"],
    ["custom element event", '<my-card onclick="parent.leak()" data-x="1">a</my-card>', '<my-card data-x="1">a</my-card>'],
    ["meta refresh", '<meta http-equiv="refresh" content="0;url=javascript:parent.leak()"><p>a</p>', "<p>a</p>"],
    ["base", '<base href="javascript:parent.leak()//"><p>a</p>', "<p>a</p>"],
    ["editor component script", '<div data-gjs-script="parent.leak()" data-gjs-type="text" data-x="1">a</div>', '<div data-x="1">a</div>'],
    ["editor component content", '<div data-gjs-content="&lt;img src=x onerror=parent.leak()&gt;">a</div>', "<div>a</div>"],
    ["a page's own placeholder attributes", '<div data-kelvo-original="%3Cscript%3Eparent.leak()%3C%2Fscript%3E" data-kelvo-inert="iframe">a</div>', "<div>a</div>"],
    ["svg use of a data document", '<svg><use href="data:image/svg+xml,&lt;svg onload=parent.leak()&gt;"></use></svg>', "<svg><use></use></svg>"],
    ["svg animate to a script address", '<svg><a><animate attributeName="href" to="javascript:parent.leak()"></animate><text>x</text></a></svg>', "<svg><a><text>x</text></a></svg>"],
  ])("%s", (_name, html, expected) => {
    // What was taken is kept aside as data only: the page's values on their element, a script
    // in an unrendered template.
    const shown = sanitizePageHtml(html)
      .replace(/ data-kelvo-taken="[^"]*"/g, "")
      .replace(/<template data-kelvo-inert="script" data-kelvo-original="[^"]*"><\/template>/g, "");
    expect(shown).toBe(expected);
  });
});

describe("what the canvas must not run comes back unchanged in the saved page", () => {
  const restored = (html: string) => {
    const body = new DOMParser().parseFromString("", "text/html").body;
    body.innerHTML = sanitizePageHtml(html);
    restoreInertElements(body);
    return body.innerHTML;
  };
  it.each([
    ["event attribute", '<p><button type="button" onclick="document.getElementById(\'hours\').hidden = false">Show hours</button></p>'],
    ["body script", '<p id="hours" hidden="">Open</p><script>\ndocument.getElementById("hours").dataset.ready = "yes";\n</script>'],
    ["script with attributes", '<script type="module" src="/app.js" async=""></script><p>a</p>'],
    ["script address", '<a href="javascript:void(0)" onmouseover="tip()">x</a>'],
    ["the page's own draggable and editable", '<div draggable="true" contenteditable="true">x</div>'],
    ["editor settings of the page", '<div data-gjs-type="text" data-x="1">a</div>'],
    ["address with spaces", '<a href=" https://site.example/a ">a</a>'],
  ])("%s", (_name, html) => {
    expect(restored(html)).toBe(html);
  });

  it("an attribute the user changed since keeps the user's value", () => {
    const body = new DOMParser().parseFromString("", "text/html").body;
    body.innerHTML = sanitizePageHtml('<a href=" https://site.example/a " onclick="go()">a</a>');
    body.querySelector("a")!.setAttribute("href", "/b");
    restoreInertElements(body);
    expect(body.innerHTML).toBe('<a href="/b" onclick="go()">a</a>');
  });

  it("the source side gets them back too, from a copy that runs nothing", () => {
    const body = document.implementation.createHTMLDocument("").body;
    body.innerHTML = sanitizePageHtml('<div id="d"><p><button onclick="go()">B</button></p><script>go()</script></div>');
    expect(body.querySelector("[onclick], script")).toBeNull();
    expect(innerHtmlWithOriginals(body.querySelector("#d")!)).toBe('<p><button onclick="go()">B</button></p><script>go()</script>');
    expect(body.querySelector("[onclick], script")).toBeNull();
  });
});

describe("embedded documents become placeholders", () => {
  it.each([
    ["iframe", '<iframe id="v" class="w-full" src=" javascript:parent.leak()" width="560" height="315"></iframe>', "iframe", "560", "315"],
    ["iframe srcdoc", '<iframe id="v" srcdoc="<script>parent.leak()</script>"></iframe>', "iframe", "300", "150"],
    ["object", '<object id="v" data="javascript:parent.leak()" width="50%" height="calc(1px)"></object>', "object", "50%", "150"],
    ["embed", '<embed id="v" src="/x.svg">', "embed", "300", "150"],
    ["frameset", '<frameset id="v"><frame src="javascript:parent.leak()"></frameset>', null, null, null],
  ])("%s", (_name, html, tag, width, height) => {
    const out = parsed(`<p>before</p>${html}<p>after</p>`);
    expect(out.querySelectorAll("iframe, object, embed, frame, frameset")).toHaveLength(0);
    // A frameset cannot stand in a body; the parser drops it before anything sees it.
    if (tag === null) return expect(out.querySelector("#v")).toBeNull();
    const holder = out.querySelector<HTMLImageElement>("#v")!;
    expect(holder.localName).toBe("img");
    expect(holder.getAttribute("data-kelvo-inert")).toBe(tag);
    expect([holder.getAttribute("width"), holder.getAttribute("height")]).toEqual([width, height]);
    expect(holder.alt).toBe(`Embedded ${tag} (not shown in the editor)`);
    expect(holder.getAttribute("src")).toMatch(/^data:image\/svg\+xml,/);
    expect([...out.children].map((c) => c.localName)).toEqual(["p", "img", "p"]);
  });

  it("an iframe inside a paragraph stays inside it", () => {
    const out = parsed('<p id="p">a <iframe src="https://v.example/e"></iframe> b</p>');
    expect(out.querySelector("#p > [data-kelvo-inert]")).not.toBeNull();
  });

  it("saving and the source side get the original markup back", () => {
    const original = '<iframe src="https://v.example/embed/1" width="560" allowfullscreen=""></iframe>';
    const body = document.implementation.createHTMLDocument("").body;
    body.innerHTML = sanitizePageHtml(`<div id="d"><p>a ${original}</p></div>`);
    expect(body.querySelector("iframe")).toBeNull();
    expect(innerHtmlWithOriginals(body.querySelector("#d")!)).toBe(`<p>a ${original}</p>`);
    expect(body.querySelector("iframe")).toBeNull();
    restoreInertElements(body);
    expect(body.innerHTML).toBe(`<div id="d"><p>a ${original}</p></div>`);
  });
});

describe("the page otherwise stays as it was", () => {
  it.each([
    ["mapping attributes and ids", '<div id="index-md-0" data-source-file="index.md" data-source-start="0" data-source-end="12"><h1 class="text-brand">Café</h1></div>'],
    ["ids that name document properties", '<h2 id="title">T</h2><form name="forms"></form>'],
    ["leading style element", "<style>h1{color:red}</style><h1>x</h1>"],
    ["framework attributes", '<div x-data="{ open: false }" hx-get="/more" aria-label="More">x</div>'],
    ["tables, lists and inline markup", "<table><tbody><tr><td>1</td></tr></tbody></table><ul><li><em>a</em> <code>b</code></li></ul>"],
    ["icon sprites", '<svg class="size-4"><use href="#icon-menu"></use></svg>'],
    ["image frame variables", '<div data-image-frame="" style="--img-x: 10%; --img-zoom: 1.2"><img src="/a.jpg" alt="A"></div>'],
  ])("%s", (_name, html) => {
    expect(sanitizePageHtml(html)).toBe(html);
  });
});

it.each([
  [" JavaScript:x", "javascript"],
  ["java\tscript:x", "javascript"],
  ["\u0001https://a", "https"],
  ["/a:b", null],
  ["a b:c", null],
])("scheme of %j is %j", (value, scheme) => {
  expect(addressScheme(value)).toBe(scheme);
});

it.each([
  ["a.png 1x, b.png 2x", ["a.png", "b.png"]],
  ["data:image/png;base64,AA,BB 1x,c.png", ["data:image/png;base64,AA,BB", "c.png"]],
  ["a.png, javascript:x", ["a.png", "javascript:x"]],
])("srcset %j lists %j", (value, list) => {
  expect(srcsetAddresses(value)).toEqual(list);
});
