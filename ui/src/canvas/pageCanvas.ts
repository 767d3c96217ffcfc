// The canvas adapter: the only code that knows the page editor library. The preview, the
// toolbar, the overlays and moves reach the canvas through PageCanvas and the component model
// of ./model; the library's own types stay in this folder.
import grapesjs, { type Component, type Editor } from "grapesjs";
import "grapesjs/dist/css/grapes.min.css";
import type { SourceChunk } from "../editor/chunkTracker";
import { collectChunks } from "../editor/mapping";
import { blockElements } from "../editor/placement";
import { innerHtmlWithOriginals, sanitizePageHtml } from "../editor/sanitize";
import { isLibraryAttribute, isLibraryClass } from "./libraryMarks";
import { STRUCTURE_EDITED, type ModelComponent, type ModelEditor } from "./model";
import { restoredBlocks } from "./restoredBlocks";
import { editableTableCells, shownText } from "./tableCells";
import { TypingWatch } from "./typingWatch";

export type CanvasDevice = "desktop" | "tablet" | "mobile";

const DEVICE_NAMES: Record<CanvasDevice, string> = { desktop: "Desktop", tablet: "Tablet", mobile: "Mobile" };

// The library's components and editor carry the model's methods under the same names; this is
// the one place where they are taken as the model.
const asModel = (c: Component): ModelComponent => c as unknown as ModelComponent;
const asLibrary = (c: ModelComponent): Component => c as unknown as Component;

// Canvas elements reached by id; an id that no element carries is ignored.
export interface CanvasElements {
  replaceContent(id: string, html: string): void;
  // Puts the element back as it was before the text typed in it since editing began (and not
  // kept since): the component typed in gets its own content back and stays (selected if it
  // was). Without such typing the element's content becomes `html`.
  restoreContent(id: string, html: string): void;
  // Gives the block elements numbered `blocks` (in blockElements order) inside the element their
  // own text again as `html` (the element's content before the typing) has it, whatever their
  // order and nesting; every block not named, inside them or not, keeps what was typed in it.
  restoreBlocks(id: string, html: string, blocks: readonly number[]): void;
  // The text typed in the element stays: a later restore does not go back before it.
  keepContent(id: string): void;
  // Resolves once no pointer button is held in the canvas and the editor has finished what the
  // end of typing set going: a change made then moves nothing under a click.
  settled(): Promise<void>;
  markDeleted(id: string): void;
  selectAndReveal(id: string): void;
  contentOf(id: string): { text: string; html: string } | null;
  setRanges(chunks: readonly SourceChunk[]): void;
}

export interface PageCanvas {
  readonly model: ModelEditor;
  document(): Document | undefined;
  frame(): HTMLIFrameElement | undefined;
  // The page width of the chosen device, such as "768px"; "" for the full width.
  deviceWidth(): string;
  setDevice(device: CanvasDevice): void;
  refresh(): void;
  // Resolves once the canvas frame exists.
  ready(): Promise<void>;
  // Called with the frame's document each time the frame loads.
  onFrameLoad(handler: (doc: Document) => void): void;
  // Replaces the page: the body's markup and its style rules.
  show(html: string, css: string): void;
  clear(): void;
  deselect(): void;
  // The component whose text is being typed in place, if any.
  editing(): ModelComponent | undefined;
  // Whether characters were typed in place that the page does not hold yet (its editing has
  // not ended), and each change of that; the subscription returns its undo.
  typing(): boolean;
  onTypingChange(handler: (typing: boolean) => void): () => void;
  // Ends the editing in place as a click beside the element does; resolves once the typed text
  // has reached the page (and the editing's end was reported).
  endTyping(): Promise<void>;
  // The id the selection reports for an element no source maps.
  idOf(component: ModelComponent): string;
  css(): string;
  // The page body as HTML (see bodyHtml).
  bodyHtml(): string;
  chunksOf(sourceFile: string): SourceChunk[];
  elements(): CanvasElements;
  // Subscriptions; each returns its undo.
  onSelectionChange(handler: () => void): () => void;
  onComponentUpdate(handler: (component: ModelComponent) => void): () => void;
  // Components added or removed, styles or classes changed.
  onContentChange(handler: () => void): () => void;
  onEditingEnd(handler: (component: ModelComponent | undefined) => void): () => void;
  // An element deleted, moved or duplicated by the user (the page's controls or the keys).
  onStructureEdit(handler: () => void): () => void;
  // Empties the canvas's document. WebKit keeps a canvas frame's document, and through it the
  // whole editor, when the frame leaves the page with the page still in it; emptied a task
  // before the frame goes, it all goes.
  releaseDocument(): void;
  destroy(): void;
}

export interface PageCanvasOptions {
  container: HTMLElement;
  // CSS of the canvas itself, never part of the saved page.
  protectedCss: string;
}

const POINTER_WAIT_MS = 2000;

const STYLE_CHANGES = "component:styleUpdate component:update:classes styleable:change";

export function createPageCanvas({ container, protectedCss }: PageCanvasOptions): PageCanvas {
  const ed = grapesjs.init({
    container,
    height: "100%",
    width: "auto",
    fromElement: false,
    storageManager: false,
    plugins: [editableTableCells],
    // An element whose text sits beside a picture (a README's centred title with its logo) is
    // text the user can type in, as one with only text and links is.
    parser: { textTags: ["br", "b", "i", "u", "a", "ul", "ol", "img"] },
    // Nothing leaves the machine.
    telemetry: false,
    panels: { defaults: [] },
    blockManager: { blocks: [] },
    // The editor's icon font would come from the internet; nothing here uses it.
    cssIcons: "",
    protectedCss,
    deviceManager: {
      devices: [
        { id: "desktop", name: "Desktop", width: "" },
        { id: "tablet", name: "Tablet", width: "768px", widthMedia: "992px" },
        { id: "mobile", name: "Mobile", width: "375px", widthMedia: "480px" },
      ],
    },
  });
  ed.setDevice("Desktop");
  const model = ed as unknown as ModelEditor;
  // The ids the page and the source edits brought into the canvas.
  const ownIds = new Set<string>();
  // The component whose text is being typed, with its content as it was when typing began.
  const typing: { current: Typing | null } = { current: null };
  ed.on("rte:enable", (view?: { model?: Component }) => {
    const c = view?.model;
    // As plain data: the library's own JSON form keeps live child collections, which the
    // end of typing rewrites.
    typing.current = c ? { component: c, content: JSON.parse(JSON.stringify(c.components())) as unknown } : null;
  });
  const typed = new TypingWatch();
  ed.on("component:input", () => typed.input(ed.getEditing() !== undefined));
  // The library marks the end of editing after the typed text is in the components.
  ed.on("change:editing", () => typed.editingChanged(ed.getEditing() !== undefined));
  const pointer = { held: false, waiting: [] as (() => void)[] };
  const release = () => {
    pointer.held = false;
    // After the click that the release ends has been handled.
    setTimeout(() => {
      if (pointer.held) return;
      for (const resume of pointer.waiting.splice(0)) resume();
    }, 0);
  };
  ed.on("load", () => {
    const doc = ed.Canvas.getDocument();
    doc?.addEventListener("pointerdown", () => (pointer.held = true), true);
    doc?.addEventListener("pointerup", release, true);
    doc?.addEventListener("pointercancel", release, true);
  });
  const listen = (events: string, handler: Parameters<Editor["on"]>[1]) => {
    ed.on(events, handler);
    return () => void ed.off(events, handler);
  };
  return {
    model,
    document: () => ed.Canvas.getDocument() ?? undefined,
    frame: () => ed.Canvas.getFrameEl() ?? undefined,
    deviceWidth: () => String(ed.Devices.getSelected()?.get("width") ?? ""),
    setDevice: (device) => ed.setDevice(DEVICE_NAMES[device]),
    refresh: () => ed.refresh(),
    ready: () => new Promise<void>((resolve) => ed.onReady(() => resolve())),
    onFrameLoad: (handler) =>
      ed.on("load", () => {
        const doc = ed.Canvas.getDocument();
        if (doc) handler(doc);
      }),
    show(html, css) {
      ownIds.clear();
      idsIn(html, ownIds);
      ed.setComponents(html);
      if (css !== "") ed.setStyle(css);
    },
    clear() {
      ed.DomComponents.clear();
      ed.CssComposer.clear();
    },
    deselect: () => void ed.select(undefined),
    editing: () => {
      const c = ed.getEditing();
      return c ? asModel(c) : undefined;
    },
    typing: () => typed.typing,
    onTypingChange: (handler) => typed.subscribe(handler),
    endTyping: async () => {
      // The library keeps the view being edited as the editing state.
      const view = ed.getModel().get("editing") as { disableEditing?: () => Promise<void> } | false | undefined;
      if (view && view.disableEditing) await view.disableEditing();
    },
    idOf: (component) => asLibrary(component).getId(),
    css: () => ed.getCss({ avoidProtected: true }) ?? "",
    bodyHtml: () => bodyHtml(ed, ownIds),
    chunksOf: (sourceFile) => {
      const wrapper = ed.getWrapper();
      return wrapper ? collectChunks(asModel(wrapper), sourceFile) : [];
    },
    elements: () => canvasElements(ed, ownIds, typing, pointer),
    onSelectionChange: (handler) => listen("component:selected component:deselected", handler),
    onComponentUpdate: (handler) => listen("component:update", (c: Component) => handler(asModel(c))),
    // A style or class change alone raises no update of the component, and is an edit all the
    // same: the saved page carries the editor's CSS.
    onContentChange: (handler) => listen(`component:add component:remove ${STYLE_CHANGES}`, handler),
    // Typing in place ends when the element leaves text editing.
    onEditingEnd: (handler) =>
      listen("rte:disable", (view?: { model?: Component }) => {
        const c = view?.model ?? ed.getSelected();
        handler(c ? asModel(c) : undefined);
      }),
    onStructureEdit: (handler) => listen(`${STRUCTURE_EDITED} command:run:core:component-delete command:run:core:paste`, handler),
    releaseDocument: () => ed.Canvas.getFrameEl()?.contentDocument?.documentElement?.replaceChildren(),
    destroy: () => ed.destroy(),
  };
}

interface Typing {
  component: Component;
  content: unknown;
}

function canvasElements(
  editor: Editor,
  ownIds: Set<string>,
  typing: { current: Typing | null },
  pointer: { held: boolean; waiting: (() => void)[] },
): CanvasElements {
  const find = (id: string): Component | undefined => editor.getWrapper()?.find(`#${CSS.escape(id)}`)[0];
  // The typing of the last editing, when it was done inside the element `id`.
  const typedIn = (id: string): Typing | null => {
    const element = find(id);
    const t = typing.current;
    if (!element || !t) return null;
    for (let c: Component | undefined = t.component; c; c = c.parent()) if (c === element) return t;
    return null;
  };
  const replaceContent = (id: string, html: string) => {
    // What was typed before is gone with the content.
    if (typedIn(id)) typing.current = null;
    // Source text may hold raw HTML: it reaches the canvas as inert as the page does.
    const target = find(id);
    if (!target) return;
    const markup = sanitizePageHtml(html);
    idsIn(markup, ownIds);
    target.components(markup);
  };
  return {
    replaceContent,
    restoreContent(id, html) {
      const t = typedIn(id);
      if (!t) {
        replaceContent(id, html);
        return;
      }
      // The same content again for a later report of the same typing.
      t.component.components(t.content as Parameters<Component["components"]>[0]);
    },
    restoreBlocks(id, html, blocks) {
      const target = find(id);
      const el = target?.getEl();
      if (!target || !el) return;
      const live = blockElements(el);
      const editing = editor.getEditing();
      for (const { block, html: content } of restoredBlocks(html, innerHtmlWithOriginals(el), blocks)) {
        const shown = live[block];
        if (!shown) continue;
        const markup = sanitizePageHtml(content);
        const component = componentOf(target, shown);
        let typedInside = false;
        for (let c: Component | undefined = editing; c; c = c.parent()) if (c === component) typedInside = true;
        for (let c: Component | undefined = component; c && editing; c = c.parent()) if (c === editing) typedInside = true;
        if (component && !typedInside) {
          component.components(markup);
        } else {
          // Text is being typed in this block or around it: the editor takes the block's
          // content from the page when that typing ends.
          shown.innerHTML = markup;
        }
        idsIn(markup, ownIds);
      }
      if (typedIn(id)) typing.current = null;
    },
    keepContent(id) {
      if (typedIn(id)) typing.current = null;
    },
    settled: () =>
      new Promise<void>((resolve) => {
        if (!pointer.held) {
          setTimeout(resolve, 0);
          return;
        }
        pointer.waiting.push(resolve);
        // A release the canvas never sees (outside the window) holds nothing up for long.
        setTimeout(resolve, POINTER_WAIT_MS);
      }),
    // A deleted chunk's element stays visible, struck through, until the page is saved.
    markDeleted(id) {
      find(id)?.addStyle({ opacity: "0.3", "text-decoration": "line-through", "pointer-events": "none" });
    },
    selectAndReveal(id) {
      const target = find(id);
      if (!target) return;
      editor.select(target);
      target.getEl()?.scrollIntoView({ behavior: "smooth", block: "center" });
    },
    // What the element shows now.
    contentOf(id) {
      const el = find(id)?.getEl();
      return el ? { text: shownText(el), html: innerHtmlWithOriginals(el) } : null;
    },
    // The page's mapping attributes follow the store's ranges; only changed values are set.
    setRanges(chunks) {
      for (const chunk of chunks) {
        const component = find(chunk.id);
        if (!component) continue;
        const attrs = component.getAttributes();
        const start = String(chunk.start);
        const end = String(chunk.end);
        if (attrs["data-source-start"] === start && attrs["data-source-end"] === end) continue;
        component.addAttributes({ "data-source-start": start, "data-source-end": end });
      }
    },
  };
}

// The canvas content as HTML: the children of the editor's root component, with nothing of the
// editor's own. An id is kept where the page or a source edit brought it (`ownIds`) or where a
// style rule names it; the editor gives a selected element, a copy and a styled element ids of
// its making, so selecting or copying an element alone changes nothing of the page's ids.
function bodyHtml(editor: Editor, ownIds: ReadonlySet<string>): string {
  const wrapper = editor.getWrapper();
  if (!wrapper) return "";
  const attributes = (component: Component, attrs: Record<string, unknown>) => {
    const out: Record<string, unknown> = {};
    for (const [name, value] of Object.entries(attrs)) if (!isLibraryAttribute(name)) out[name] = value;
    if (typeof out["class"] === "string") {
      const classes = out["class"].split(/\s+/).filter((c) => c !== "" && !isLibraryClass(c));
      if (classes.length > 0) out["class"] = classes.join(" ");
      else delete out["class"];
    }
    // An image without an address of its own is saved without the editor's placeholder picture.
    if (component.get("type") === "image" && (component as Component & { isDefaultSrc(): boolean }).isDefaultSrc()) {
      const own = (component.get("attributes") ?? {})["src"];
      if (typeof own === "string") out["src"] = own;
      else delete out["src"];
    }
    const id = out["id"];
    if (typeof id !== "string" || ownIds.has(id)) return out;
    const styled = editor.Css.getRules(`#${CSS.escape(id)}`).some((rule) => Object.keys(rule.getStyle()).length > 0);
    if (!styled) delete out["id"];
    return out;
  };
  return wrapper
    .components()
    .map((c: Component) => c.toHTML({ attributes }))
    .join("");
}

// The component shown by the element `el` inside `root`.
function componentOf(root: Component, el: Element): Component | undefined {
  if (root.getEl() === el) return root;
  for (const child of root.components()) {
    const found = componentOf(child, el);
    if (found) return found;
  }
  return undefined;
}

// The ids that elements of a piece of markup carry.
function idsIn(html: string, into: Set<string>): void {
  const template = document.createElement("template");
  template.innerHTML = html;
  for (const el of template.content.querySelectorAll("[id]")) into.add(el.id);
}
