import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ToolbarHost } from "../../src/views/editor/toolbar/ToolbarHost";
import { SegmentedControl, Stepper } from "../../src/views/editor/toolbar/controls";
import { DomComponent, DomEditor, storeFollowing } from "../fixtures/domModel";

const PAGE = `
  <main id="root">
    <h1 id="title" style="font-weight: 600; font-size: 24px; font-family: Georgia, serif">Title</h1>
    <div id="box" style="color: rgb(10, 20, 30)">box</div>
    <div id="grid" class="grid grid-cols-3 md:grid-cols-2"><p id="cell">cell</p></div>
    <a id="link" href="/"><span id="label">Go</span></a>
    <section><img id="photo" src="p.png"></section>
    <div id="block" data-source-file="a.md" data-source-start="0" data-source-end="8">
      <h2 id="mapped" style="font-size: 32px; font-weight: 700">Mapped</h2>
    </div>
    <a id="bread" href="/bread">Bread</a>
  </main>`;

const frames: HTMLIFrameElement[] = [];
// The spacing handles live in the frame's body: unmount before the frame goes.
afterEach(() => {
  cleanup();
  frames.splice(0).forEach((f) => f.remove());
});

function setup(selector: string, extra: { loadFont?: (f: string) => void } = {}) {
  // A frame of its own, as the editor's canvas is, so computed styles are read there.
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  frames.push(frame);
  const canvas = frame.contentDocument!;
  canvas.body.innerHTML = PAGE;
  const editor = new DomEditor(canvas);
  const el = (s: string) => canvas.querySelector(s) as HTMLElement;
  const pageOptions = ["/", "/about", "/blog"].map((value) => ({ value, label: value === "/" ? "Home" : value }));
  render(<ToolbarHost editor={editor} store={storeFollowing(editor)} pageOptions={pageOptions} loadFont={extra.loadFont} />);
  act(() => editor.select(DomComponent.of(el(selector))));
  return { editor, el, user: userEvent.setup() };
}

describe("toolbar contents", () => {
  it.each([
    ["text", "#title", ["Font", "Decrease", "Increase", "Bold", "Italic", "Align left", "Align center", "Align right", "Colour", "Delete"]],
    ["container in a grid", "#grid", ["Layout", "Grid", "Font", "Decrease", "Increase", "Bold", "Italic", "Align left", "Align center", "Align right", "Colour", "Delete"]],
    ["text in a link", "#label", ["Link", "Font", "Decrease", "Increase", "Bold", "Italic", "Align left", "Align center", "Align right", "Colour", "Delete"]],
    ["image", "#photo", ["Image", "Delete"]],
  ])("%s", (_n, selector, names) => {
    setup(selector);
    const bar = screen.getByRole("toolbar", { name: "Element toolbar" });
    const buttons = [...bar.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.getAttribute("title") ?? b.textContent);
    expect(buttons).toEqual(names);
  });

  it("disappears when the selection is cleared or the element deleted", async () => {
    const { editor, el, user } = setup("#title");
    act(() => editor.deselect());
    expect(screen.queryByRole("toolbar")).toBeNull();
    act(() => editor.select(DomComponent.of(el("#box"))));
    await user.click(screen.getByRole("button", { name: "Delete" }));
    expect(el("#box")).toBeNull();
    expect(screen.queryByRole("toolbar")).toBeNull();
  });
});

describe("text actions", () => {
  it("bold writes 700 over a weight of 600, then 400", async () => {
    const { el, user } = setup("#title");
    await user.click(screen.getByRole("button", { name: "Bold" }));
    expect(el("#title").style.fontWeight).toBe("700");
    expect(screen.getByRole("button", { name: "Bold" })).toHaveAttribute("aria-pressed", "true");
    await user.click(screen.getByRole("button", { name: "Bold" }));
    expect(el("#title").style.fontWeight).toBe("400");
  });

  it("italic, alignment and size", async () => {
    const { el, user } = setup("#title");
    await user.click(screen.getByRole("button", { name: "Italic" }));
    await user.click(screen.getByRole("button", { name: "Align center" }));
    await user.click(screen.getByRole("button", { name: "Increase" }));
    expect(el("#title").getAttribute("style")).toBe("font-weight: 600; font-size: 25px; font-family: Georgia, serif; font-style: italic; text-align: center;");
    expect(screen.getByRole("button", { name: "Align center" })).toHaveAttribute("aria-pressed", "true");
  });

  it("the hex field applies #ABCDEF as #abcdef and ignores #abc", async () => {
    const { el, user } = setup("#title");
    await user.click(screen.getByRole("button", { name: "Colour" }));
    const field = screen.getByRole("textbox", { name: "Hex" });
    await user.clear(field);
    await user.type(field, "#abc");
    expect(el("#title").style.color).toBe("");
    await user.clear(field);
    await user.type(field, "#ABCDEF");
    expect(el("#title").getAttribute("style")).toContain("color: rgb(171, 205, 239)");
    expect(screen.getByRole("button", { name: "Colour" })).toHaveTextContent("#ABCDEF");
  });

  it("a container's colour becomes its background; the swatch keeps the text colour", async () => {
    const { el, user } = setup("#box");
    await user.click(screen.getByRole("button", { name: "Colour" }));
    const field = screen.getByRole("textbox", { name: "Hex" });
    await user.clear(field);
    await user.type(field, "#112233");
    expect(el("#box").getAttribute("style")).toBe("color: rgb(10, 20, 30); background-color: rgb(17, 34, 51);");
    expect(screen.getByRole("button", { name: "Colour" })).toHaveTextContent("#0A141E");
  });

  it("Escape and a press outside close the colour panel", async () => {
    const { user } = setup("#title");
    await user.click(screen.getByRole("button", { name: "Colour" }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog", { name: "Colour picker" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "Colour" }));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("dialog", { name: "Colour picker" })).toBeNull();
  });

  it("picking Playfair Display writes the family, loads it and cuts the label", async () => {
    const loaded: string[] = [];
    const { el, user } = setup("#title", { loadFont: (f) => loaded.push(f) });
    expect(screen.getByTitle("Font")).toHaveTextContent(/^Georgia$/);
    await user.click(screen.getByTitle("Font"));
    await user.click(screen.getByRole("option", { name: "Playfair Display" }));
    expect(el("#title").style.fontFamily).toBe('"Playfair Display", sans-serif');
    expect(loaded).toEqual(["Playfair Display"]);
    expect(screen.getByTitle("Font")).toHaveTextContent(/^Playfair D…$/);
    expect(screen.queryByRole("dialog", { name: "Font" })).toBeNull();
    await user.click(screen.getByTitle("Font"));
    expect(screen.getByRole("option", { name: "Playfair Display" })).toHaveAttribute("aria-selected", "true");
  });
});

describe("layout popover", () => {
  it("a plain block marks no direction; empty values mark start, Stretch and 0; Horizontal makes a flex row", async () => {
    const { el, user } = setup("#box");
    await user.click(screen.getByRole("button", { name: "Layout" }));
    const marked = screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent || b.title);
    expect(marked).toEqual(["Layout", "Start", "Stretch", "0"]);
    await user.click(screen.getByRole("button", { name: "Horizontal" }));
    expect(el("#box").getAttribute("style")).toBe("color: rgb(10, 20, 30); display: flex; flex-direction: row;");
    expect(screen.getByRole("button", { name: "Horizontal" })).toHaveAttribute("aria-pressed", "true");
  });

  it("one popover at a time; a press outside the bar closes it", async () => {
    const { user } = setup("#grid");
    await user.click(screen.getByRole("button", { name: "Layout" }));
    await user.click(screen.getByRole("button", { name: "Grid" }));
    expect(screen.queryByRole("dialog", { name: "Layout" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Grid" })).toBeInTheDocument();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("dialog", { name: "Grid" })).toBeNull();
  });
});

describe("grid popover", () => {
  it("at MD the plus button gives md:grid-cols-3; at All minus gives grid-cols-2", async () => {
    const { el, user } = setup("#cell");
    await user.click(screen.getByRole("button", { name: "Grid" }));
    const dialog = screen.getByRole("dialog", { name: "Grid" });
    await user.click(screen.getByRole("button", { name: "MD" }));
    await user.click(dialog.querySelectorAll('[aria-label="Increase"]')[0]!);
    expect(el("#grid").className).toBe("grid grid-cols-3 md:grid-cols-3");
    await user.click(screen.getByRole("button", { name: "All" }));
    await user.click(dialog.querySelectorAll('[aria-label="Decrease"]')[0]!);
    expect(el("#grid").className).toBe("grid md:grid-cols-3 grid-cols-2");
  });

  it("without an sm: gap the gap shows 4 and plus writes sm:gap-5", async () => {
    const { el, user } = setup("#cell");
    await user.click(screen.getByRole("button", { name: "Grid" }));
    await user.click(screen.getByRole("button", { name: "SM" }));
    const gap = screen.getByRole("dialog", { name: "Grid" }).querySelectorAll('[role="group"]')[2]!;
    expect(gap).toHaveTextContent("4");
    await user.click(gap.querySelector('[aria-label="Increase"]')!);
    expect(el("#grid").className).toBe("grid grid-cols-3 md:grid-cols-2 sm:gap-5");
  });
});

describe("link popover", () => {
  it("https in capitals opens apart; a site path from the list removes target and rel", async () => {
    const { el, user } = setup("#label");
    await user.click(screen.getByRole("button", { name: "Link" }));
    const field = screen.getByRole("textbox", { name: "Link address" });
    expect(field).toHaveValue("/");
    await user.clear(field);
    await user.type(field, "HTTPS://x.example");
    expect(el("#link").outerHTML).toBe('<a id="link" href="HTTPS://x.example" target="_blank" rel="noopener noreferrer"><span id="label">Go</span></a>');
    await user.clear(field);
    await user.type(field, "ab");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["/about"]);
    await user.keyboard("{Enter}");
    expect(field).toHaveValue("/about");
    expect(el("#link").outerHTML).toBe('<a id="link" href="/about"><span id="label">Go</span></a>');
    await user.type(field, "zz");
    expect(screen.getByRole("listbox", { name: "Pages" })).toHaveTextContent("No matches");
  });

  it("offers every page of the site for a link to an address that is none of them, until the user types", async () => {
    const { user } = setup("#bread");
    await user.click(screen.getByRole("button", { name: "Link" }));
    const field = screen.getByRole("textbox", { name: "Link address" });
    await user.click(field);
    expect(field).toHaveValue("/bread");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Home", "/about", "/blog"]);
    await user.clear(field);
    await user.type(field, "/b");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["/blog"]);
  });
});

describe("a block that maps a source range", () => {
  it("shows and changes the one element it holds; Delete removes the whole block", async () => {
    const { el, user } = setup("#block");
    expect(screen.getByRole("group", { name: "Font size" })).toHaveTextContent(/^32$/);
    expect(screen.getByRole("button", { name: "Bold" })).toHaveAttribute("aria-pressed", "true");
    await user.click(screen.getByRole("button", { name: "Colour" }));
    const hex = screen.getByRole("textbox", { name: "Hex" });
    await user.clear(hex);
    await user.type(hex, "#aa3300");
    expect(el("#mapped").style.color).toBe("rgb(170, 51, 0)");
    expect(el("#block").getAttribute("style")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Delete" }));
    expect(el("#block")).toBeNull();
  });
});

describe("image popover", () => {
  it("Add Frame, then zoom 150 writes 1.50, fit and reset", async () => {
    const { el, user } = setup("#photo");
    el("#photo").getBoundingClientRect = () => ({ width: 300.4, height: 200.6 }) as DOMRect;
    await user.click(screen.getByRole("button", { name: "Image" }));
    expect(screen.getByText("Enable frame to crop & pan")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Add Frame" }));
    const frame = el("#photo").parentElement!;
    expect(frame.getAttribute("style")).toBe(
      "position: relative; overflow: hidden; --img-zoom: 1; --img-x: 0%; --img-y: 0%; --img-fit: cover; width: 300px; height: 201px;",
    );
    fireEvent.change(screen.getByRole("slider", { name: "Zoom" }), { target: { value: "150" } });
    expect(frame.style.getPropertyValue("--img-zoom")).toBe("1.50");
    expect(screen.getByText("150%")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Contain" }));
    expect(frame.style.getPropertyValue("--img-fit")).toBe("contain");
    await user.click(screen.getByRole("button", { name: "Reset Position" }));
    expect(frame.getAttribute("style")).toContain("--img-zoom: 1; --img-x: 0%; --img-y: 0%; --img-fit: cover;");
  });
});

describe("controls", () => {
  it.each([
    ["lower bound", 1, true, false],
    ["upper bound", 12, false, true],
    ["between", 5, false, false],
  ])("stepper at the %s", (_n, value, minusOff, plusOff) => {
    const seen: number[] = [];
    render(<Stepper value={value} min={1} max={12} onChange={(v) => seen.push(v)} />);
    expect(screen.getByRole("button", { name: "Decrease" }).hasAttribute("disabled")).toBe(minusOff);
    expect(screen.getByRole("button", { name: "Increase" }).hasAttribute("disabled")).toBe(plusOff);
  });

  it("a segmented control reports a click on the marked option too", async () => {
    const seen: string[] = [];
    render(<SegmentedControl value="a" onChange={(v) => seen.push(v)} options={[{ value: "a", label: "A" }, { value: "b", label: "B" }]} />);
    await userEvent.click(screen.getByRole("button", { name: "A" }));
    await userEvent.click(screen.getByRole("button", { name: "B" }));
    expect(seen).toEqual(["a", "b"]);
  });
});
