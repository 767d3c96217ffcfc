import { dropBlock, dropPlacement, handlesFor, keepRect, labelBarPlacement, overlayLabel, panOffset, spacingChange, spacingStart, spacingValue, trackDrag, type DragOffset } from "../../src/views/editor/overlay/rules";

describe("boxes follow moves of half a pixel", () => {
  const stored = { x: 10, y: 20, width: 100, height: 50 };
  it.each([
    ["grown by 0.4 keeps the box", { ...stored, height: 50.4 }, stored],
    ["grown by 0.5 follows", { ...stored, height: 50.5 }, { ...stored, height: 50.5 }],
    ["moved by 0.49 keeps", { ...stored, x: 9.51 }, stored],
    ["moved by 1 follows", { ...stored, y: 21 }, { ...stored, y: 21 }],
  ])("%s", (_n, next, want) => expect(keepRect(stored, next)).toEqual(want));
});

describe("the label bar sits above its element unless the page has no room there", () => {
  it.each([
    ["far down the page: above", { x: 40, y: 200, width: 300, height: 50 }, { top: 200, transform: "translate(-100%, -100%)" }],
    ["exactly one bar's height down: above", { x: 0, y: 30, width: 300, height: 50 }, { top: 30, transform: "translate(-100%, -100%)" }],
    ["on the page's first line: below", { x: 0, y: 0, width: 800, height: 40 }, { top: 40, transform: "translate(-100%, 0)" }],
    ["29 px down: below", { x: 0, y: 29, width: 300, height: 20 }, { top: 49, transform: "translate(-100%, 0)" }],
  ])("%s", (_n, rect, want) => expect(labelBarPlacement(rect)).toEqual(want));
});

describe("labels", () => {
  const el = (html: string) => {
    document.body.innerHTML = html;
    return document.body.firstElementChild!;
  };
  it.each([
    ["a heading", "<h2 class='title'>x</h2>", "H2"],
    ["a div by its first own class", "<div class='gjs-selected  card wide'>x</div>", ".card"],
    ["a span with only library classes", "<span class='gjs-hovered'>x</span>", "SPAN"],
    ["a div without class", "<div>x</div>", "DIV"],
  ])("%s", (_n, html, label) => expect(overlayLabel(el(html))).toBe(label));
});

describe("spacing handles", () => {
  it("sit outside for margins and inside for paddings, in side order", () => {
    const h = handlesFor({ x: 100, y: 200, width: 60, height: 40 });
    expect(h.map((x) => [x.title, x.top, x.left, x.width, x.height])).toEqual([
      ["Margin top", 192, 123, 14, 4],
      ["Padding top", 206, 123, 14, 4],
      ["Margin right", 213, 164, 4, 14],
      ["Padding right", 213, 150, 4, 14],
      ["Margin bottom", 244, 123, 14, 4],
      ["Padding bottom", 230, 123, 14, 4],
      ["Margin left", 213, 92, 4, 14],
      ["Padding left", 213, 106, 4, 14],
    ]);
  });
  it.each([
    ["top margin dragged 10 up adds 10", "margin-top", "5px", 0, -10, "15px"],
    ["top padding dragged 10 up takes 10, never below 0", "padding-top", "4px", 0, -10, "0px"],
    ["bottom padding dragged up grows", "padding-bottom", "0", 0, -7, "7px"],
    ["right margin dragged right grows", "margin-right", "2px", 3, 0, "5px"],
    ["left margin dragged right shrinks", "margin-left", "20px", 3, 0, "17px"],
    ["left padding dragged right grows", "padding-left", "0px", 4, 0, "4px"],
    ["right padding dragged left grows", "padding-right", "0px", -4, 0, "4px"],
    ["bottom margin dragged down grows", "margin-bottom", "1px", 0, 2, "3px"],
    ["12.7px starts at 12", "margin-top", "12.7px", 0, -1, "13px"],
    ["a keyword starts at 0", "margin-top", "auto", 0, -3, "3px"],
    ["halves round upwards", "margin-top", "0px", 0, -2.5, "3px"],
  ])("%s", (_n, property, start, dx, dy, want) => {
    expect(spacingValue(spacingStart(start), spacingChange(property, dx, dy))).toBe(want);
  });
});

describe("panning and dropping", () => {
  it.each([
    ["the frame's full width adds 100", 0, 300, 300, 100],
    ["far right stops at 100", 50, 900, 300, 100],
    ["far left stops at -100", 0, -900, 300, -100],
    ["numbers are not rounded", 0, 1, 3, 100 / 3],
    ["an empty frame counts as 1 px", 0, 0.5, 0, 50],
  ])("%s", (_n, start, offset, size, want) => expect(panOffset(start, offset, size)).toBeCloseTo(want, 10));
  it.each([
    ["upper half goes before", 110, "before", 100 + 5],
    ["lower half goes after", 135, "after", 140 + 5],
  ])("%s", (_n, y, position, indicatorY) => {
    const got = dropPlacement({ top: 100, left: 20, width: 80, height: 40 }, y, 3, 5);
    expect(got).toEqual({ position, indicator: { x: 23, y: indicatorY, width: 80 } });
  });
});

describe("a move drops between top-level blocks", () => {
  const PAGE =
    '<main><div id="a" data-source-file="index.md" data-source-start="0" data-source-end="5"><h1 id="h">Title</h1></div>' +
    '<div id="b" data-source-file="index.md" data-source-start="7" data-source-end="20"><ul><li id="li">one</li></ul></div>' +
    '<section id="plain"><p id="free">x</p></section></main>';
  it.each([
    ["a heading inside its chunk's wrapper", "h", "a"],
    ["a list item deep inside a wrapper", "li", "b"],
    ["the wrapper itself", "b", "b"],
    ["an element outside any mapping", "free", "free"],
  ])("%s", (_n, under, want) => {
    document.body.innerHTML = PAGE;
    expect(dropBlock(document.getElementById(under)!).id).toBe(want);
  });
});

describe("a drag counts the pointer's move from the press, not the frame's", () => {
  // A canvas frame `scale` times its laid-out 400 px width, its top at `top` in the window.
  function canvasFrame(scale: number) {
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    const at = { top: 100 };
    Object.defineProperty(frame, "offsetWidth", { value: 400 });
    frame.getBoundingClientRect = () => ({ left: 20, top: at.top, width: 400 * scale, height: 300 * scale }) as DOMRect;
    return { win: frame.contentWindow!, at };
  }
  const mouse = (win: Window, type: string, clientX: number, clientY: number) =>
    new (win as unknown as typeof globalThis).MouseEvent(type, { clientX, clientY });

  it.each([
    // name, zoom, the frame's move during the drag, the pointer's move in the window, offset wanted
    ["a still frame", 1, 0, [0, 24], { dx: 0, dy: 24 }],
    ["a frame pushed 36 px down under the pointer", 1, 36, [0, 24], { dx: 0, dy: 24 }],
    ["half zoom: window pixels count double", 0.5, 0, [5, 10], { dx: 10, dy: 20 }],
    ["half zoom and a frame moved", 0.5, 52, [0, 12], { dx: 0, dy: 24 }],
  ] as const)("%s", (_n, scale, frameMove, [x, y], want) => {
    const { win, at } = canvasFrame(scale);
    const seen: DragOffset[] = [];
    let released = false;
    // Pressed at (10, 10) of the canvas.
    trackDrag(win, mouse(win, "mousedown", 10, 10), (o) => seen.push(o), () => (released = true));
    const press = { x: 20 + 10 * scale, y: 100 + 10 * scale };
    at.top += frameMove;
    // Where the pointer, moved by (x, y) in the window, now is in the canvas.
    win.dispatchEvent(mouse(win, "mousemove", (press.x + x - 20) / scale, (press.y + y - at.top) / scale));
    win.dispatchEvent(mouse(win, "mouseup", 0, 0));
    win.dispatchEvent(mouse(win, "mousemove", 0, 0));
    expect(seen).toEqual([want]);
    expect(released).toBe(true);
  });
});
