import {
  applyLink,
  changeGridColumns,
  changeGridGap,
  componentKind,
  filterPageOptions,
  fontLabel,
  fontSizeNumber,
  gridSettingsOf,
  hexToHsv,
  hsvToHex,
  normalizeHex,
  numberOrDefault,
  wrapImageInFrame,
  zoomStyleValue,
  type Breakpoint,
} from "../../src/views/editor/toolbar/rules";
import { DomComponent } from "../fixtures/domModel";

const make = (html: string, selector: string) => {
  document.body.innerHTML = html;
  return DomComponent.of(document.querySelector(selector)!);
};

describe("colour normalisation", () => {
  it.each([
    ["empty is black", "", "#000000"],
    ["hex is cut to seven and lower-cased", "#ABCDEF99", "#abcdef"],
    ["rgb", "rgb(255, 8, 0)", "#ff0800"],
    ["alpha of rgba ignored", "rgba(1, 2, 3, 0.5)", "#010203"],
    ["fewer than three numbers", "rgb(1, 2)", "#000000"],
    ["a name without numbers", "red", "#000000"],
    // As the computed style gives the page framework's palette back.
    ["oklch: the framework's slate-900", "oklch(0.208 0.042 265.755005)", "#0f172b"],
    ["oklch with percentages and alpha", "oklch(62.8% 64.4% 29.23 / 0.5)", "#ff0000"],
    ["oklch white", "oklch(1 0 none)", "#ffffff"],
    ["oklab", "oklab(0.5198 -0.1403 0.1077)", "#008000"],
    ["color(srgb)", "color(srgb 1 0.5 0)", "#ff8000"],
    ["another colour space", "color(display-p3 1 0 0)", "#000000"],
  ])("%s", (_n, value, hex) => expect(normalizeHex(value)).toBe(hex));
});

describe("HSV round trips", () => {
  it.each(["#000000", "#ffffff", "#ff0000", "#00ff00", "#0000ff", "#abcdef", "#b8956c", "#7a728f", "#123456"])(
    "%s",
    (hex) => expect(hsvToHex(hexToHsv(hex))).toBe(hex),
  );
  it.each([
    ["pure red", { h: 0, s: 100, v: 100 }, "#ff0000"],
    ["hue 360 is red again", { h: 360, s: 100, v: 100 }, "#ff0000"],
    ["hue 120 green", { h: 120, s: 100, v: 100 }, "#00ff00"],
    ["no saturation is grey", { h: 200, s: 0, v: 50 }, "#808080"],
  ])("%s", (_n, hsv, hex) => expect(hsvToHex(hsv)).toBe(hex));
  it("reads hue, saturation and value", () => {
    expect(hexToHsv("#ff8000")).toEqual({ h: expect.closeTo(30.12, 2) as number, s: 100, v: 100 });
  });
});

describe("numeric defaults", () => {
  it.each([
    ["none", undefined, 7, 7],
    ["empty text", "", 7, 7],
    ["a number unchanged", 1.5, 7, 1.5],
    ["percent text", "-12.5%", 0, -12.5],
    ["leading number", "1.50", 1, 1.5],
    ["no number", "auto", 3, 3],
  ])("%s", (_n, value, fallback, want) => expect(numberOrDefault(value, fallback)).toBe(want));
  it.each([
    ["24px", 24],
    ["12.7px", 12],
    ["0px", 16],
    ["large", 16],
  ])("font size %s shows %d", (value, want) => expect(fontSizeNumber(value)).toBe(want));
  it.each([
    [150, "1.50"],
    [50, "0.50"],
    [200, "2.00"],
    [133, "1.33"],
  ])("zoom slider %d writes %s", (v, want) => expect(zoomStyleValue(v)).toBe(want));
});

describe("element kinds", () => {
  it.each([
    ["text", "text", "div", "text"],
    ["heading", "default", "H2", "text"],
    ["image type", "image", "figure", "image"],
    ["img tag", "default", "img", "image"],
    ["root", "wrapper", "body", "container"],
    ["section", "default", "section", "container"],
    ["link", "link", "a", "other"],
  ])("%s", (_n, type, tag, kind) => expect(componentKind(type, tag)).toBe(kind));
});

describe("font labels", () => {
  it.each([
    ["a long name is cut at ten", "'Playfair Display', sans-serif", "Playfair D…"],
    ["ten characters stay whole", '"Montserrat", serif', "Montserrat"],
    ["first family only, trimmed", "  Inter , sans-serif", "Inter"],
    ["generic", "sans-serif", "sans-serif"],
  ])("%s", (_n, value, label) => expect(fontLabel(value)).toBe(label));
});

describe("grid class edits", () => {
  const grid = '<div id="g" class="grid grid-cols-3 md:grid-cols-2 gap-2"><p id="c">x</p></div>';
  it("reads columns and gaps per breakpoint from an ancestor", () => {
    const s = gridSettingsOf(make(grid, "#c"));
    expect(s.isGrid).toBe(true);
    expect(s.cols).toEqual({ base: 3, sm: 1, md: 2, lg: 1, xl: 1, "2xl": 1 });
    expect(s.gap).toEqual({ base: "gap-2", sm: "gap-4", md: "gap-4", lg: "gap-4", xl: "gap-4", "2xl": "gap-4" });
  });
  it.each<[string, string, Breakpoint, 1 | -1, number | undefined, string]>([
    ["plus at MD leaves the base class", grid, "md", 1, 3, "grid grid-cols-3 gap-2 md:grid-cols-3"],
    ["minus at All", grid, "base", -1, 2, "grid md:grid-cols-2 gap-2 grid-cols-2"],
    ["a breakpoint without a class starts at 1", grid, "lg", 1, 2, "grid grid-cols-3 md:grid-cols-2 gap-2 lg:grid-cols-2"],
    ["never below 1", '<div id="g" class="grid grid-cols-1"><p id="c"></p></div>', "base", -1, 1, "grid grid-cols-1"],
    ["never above 12", '<div id="g" class="grid-cols-12"><p id="c"></p></div>', "base", 1, 12, "grid-cols-12"],
    ["no grid: nothing", '<div id="g" class="flex"><p id="c"></p></div>', "base", 1, undefined, "flex"],
  ])("%s", (_n, html, b, step, want, classes) => {
    expect(changeGridColumns(make(html, "#c"), b, step)).toBe(want);
    expect(document.getElementById("g")!.className).toBe(classes);
  });
  it("writes a breakpoint's gap and keeps the others", () => {
    const c = make('<div id="g" class="grid gap-2 md:gap-8"><p id="c"></p></div>', "#c");
    expect(gridSettingsOf(c).gap.sm).toBe("gap-4");
    changeGridGap(c, "sm", "gap-5");
    changeGridGap(c, "md", "gap-1");
    expect(document.getElementById("g")!.className).toBe("grid gap-2 sm:gap-5 md:gap-1");
  });
});

describe("links", () => {
  it.each([
    ["an https address in capitals opens apart", '<a id="a" href="/">x</a>', "HTTPS://example.com", 'href="HTTPS://example.com" target="_blank" rel="noopener noreferrer"'],
    ["a site path drops target and rel", '<a id="a" href="https://x.example" target="_blank" rel="noopener noreferrer" class="k">x</a>', "/about", 'id="a" href="/about" class="k"'],
  ])("%s", (_n, html, href, attrs) => {
    const a = make(html, "#a");
    applyLink(a, href);
    expect(document.body.innerHTML).toContain(`${attrs}>`);
  });
  it.each([
    ["empty gives all", "", ["/", "/blog", "/docs"]],
    ["without slash", "BL", ["/blog"]],
    ["with slash", "/d", ["/docs"]],
    ["no match", "zz", []],
  ])("suggestions: %s", (_n, text, values) => {
    const options = ["/", "/blog", "/docs"].map((value) => ({ value, label: value }));
    expect(filterPageOptions(options, text).map((o) => o.value)).toEqual(values);
  });
});

describe("image frame", () => {
  it("wraps a rendered image with its rounded size and selects nothing else", () => {
    const img = make('<section><p>a</p><img id="i" src="x.png"></section>', "#i");
    img.el.getBoundingClientRect = () => ({ width: 300.4, height: 200.6 }) as DOMRect;
    expect(wrapImageInFrame(img)).toBe(true);
    expect(document.body.innerHTML).toBe(
      '<section><p>a</p><div data-image-frame="true" class="image-frame" style="position: relative; overflow: hidden; --img-zoom: 1; --img-x: 0%; --img-y: 0%; --img-fit: cover; width: 300px; height: 201px;">' +
        '<img id="i" src="x.png" style="width: 100%; height: 100%; display: block;"></div></section>',
    );
    expect(wrapImageInFrame(img)).toBe(false);
  });
});
