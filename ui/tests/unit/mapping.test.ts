import type { MappableComponent } from "../../src/canvas/model";
import { collectChunks, findMappedElement } from "../../src/editor/mapping";

// Components over a DOM tree, the way the page editor's components carry their elements.
function componentsOf(el: HTMLElement, parent: MappableComponent | undefined = undefined, noEl = false): MappableComponent {
  const self: MappableComponent = {
    getAttributes: () => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value])),
    getEl: () => (noEl ? undefined : el),
    parent: () => parent,
    components: () => ({ models: [...el.children].map((child) => componentsOf(child as HTMLElement, self)) }),
  };
  return self;
}

function page(html: string) {
  const root = document.createElement("div");
  root.innerHTML = html;
  const top = componentsOf(root);
  const find = (id: string): MappableComponent => {
    let hit: MappableComponent | null = null;
    const walk = (c: MappableComponent) => {
      if (c.getEl()?.id === id) hit = c;
      c.components().models.forEach(walk);
    };
    walk(top);
    return hit!;
  };
  return { top, find };
}

const html = `
  <section id="outer" data-source-file="index.md" data-source-start="0" data-source-end="40">
    <div id="a" data-source-file="index.md" data-source-start="0" data-source-end="9"><p id="a-p"><b id="a-b">x</b></p></div>
    <div id="noid-parent" data-source-file="index.md" data-source-start="12"><span data-source-file="index.md" data-source-start="13" data-source-end="20">y</span></div>
    <div id="empty-file" data-source-file="" data-source-start="5"><i id="deep">z</i></div>
  </section>
  <div id="other" data-source-file="Index.md" data-source-start="30" data-source-end="35"></div>
  <div id="b" data-source-file="index.md" data-source-start="22" data-source-end="30"></div>
  <div id="b2" data-source-file="index.md" data-source-start="22"></div>
  <div id="nan" data-source-file="index.md" data-source-start="x1" data-source-end="2"></div>`;

describe("findMappedElement", () => {
  const { find } = page(html);
  it.each([
    ["the element itself", "a", "a"],
    ["nearest mapped ancestor wins", "a-b", "a"],
    ["an ancestor past one without id", "noid-parent", "noid-parent"],
    ["empty file attribute is not mapped", "deep", "outer"],
    ["not mapped at all", "b2", "b2"],
  ])("%s", (_name, from, expected) => {
    const found = findMappedElement(find(from));
    expect(found?.id).toBe(expected);
    expect(found?.sourceFile).toBe("index.md");
    expect(found?.element.id).toBe(expected);
  });

  it("gives none outside every mapped element", () => {
    const el = document.createElement("p");
    expect(findMappedElement(componentsOf(el))).toBeNull();
  });

  it("takes a component without element through its parent and reads the element's attributes", () => {
    const el = document.createElement("div");
    el.id = "el-id";
    el.setAttribute("data-source-file", "a.md");
    el.setAttribute("data-source-start", "3");
    const parent: MappableComponent = {
      getAttributes: () => ({ "data-source-file": "", "data-source-start": "3" }),
      getEl: () => el,
      parent: () => undefined,
      components: () => ({ models: [] }),
    };
    const child = { ...componentsOf(el, parent, true), getEl: () => undefined };
    expect(findMappedElement(child)).toEqual({ id: "el-id", sourceFile: "a.md", element: el });
  });
});

describe("collectChunks", () => {
  it("keeps exact file matches with ids, sorted by start, stable on equal starts", () => {
    const { top } = page(html.replace(/<div id="nan".*<\/div>/, ""));
    expect(collectChunks(top, "index.md")).toEqual([
      { id: "outer", start: 0, end: 40 },
      { id: "a", start: 0, end: 9 },
      { id: "noid-parent", start: 12, end: 0 },
      { id: "b", start: 22, end: 30 },
      { id: "b2", start: 22, end: 0 },
    ]);
    expect(collectChunks(top, "Index.md")).toEqual([{ id: "other", start: 30, end: 35 }]);
    expect(collectChunks(top, "missing.md")).toEqual([]);
  });

  it("gives no number for an offset that does not begin with digits", () => {
    const { top } = page('<div id="n" data-source-file="f.md" data-source-start="x1" data-source-end="7px"></div>');
    expect(collectChunks(top, "f.md")).toEqual([{ id: "n", start: NaN, end: 7 }]);
  });
});
