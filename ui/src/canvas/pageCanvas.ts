// The canvas adapter: the only code that knows the page editor library. The preview, the
// toolbar, the overlays and moves reach the canvas through PageCanvas and the component model
// of ./model; the library's own types stay in this folder.
import grapesjs, { type Component, type Editor } from "grapesjs";
import "grapesjs/dist/css/grapes.min.css";
import type { SourceChunk } from "../editor/chunkTracker";
import { collectChunks } from "../editor/mapping";
import { innerHtmlWithOriginals, sanitizePageHtml } from "../editor/sanitize";
import type { ModelComponent, ModelEditor } from "./model";
import { editableTableCells, shownText } from "./tableCells";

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
  // The component whose text is being typed, with its content as it was when typing began.
  const typing: { current: Typing | null } = { current: null };
  ed.on("rte:enable", (view?: { model?: Component }) => {
    const c = view?.model;
    // As plain data: the library's own JSON form keeps live child collections, which the
    // end of typing rewrites.
    typing.current = c ? { component: c, content: JSON.parse(JSON.stringify(c.components())) as unknown } : null;
  });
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
    idOf: (component) => asLibrary(component).getId(),
    css: () => ed.getCss({ avoidProtected: true }) ?? "",
    bodyHtml: () => bodyHtml(ed),
    chunksOf: (sourceFile) => {
      const wrapper = ed.getWrapper();
      return wrapper ? collectChunks(asModel(wrapper), sourceFile) : [];
    },
    elements: () => canvasElements(ed, typing, pointer),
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
    find(id)?.components(sanitizePageHtml(html));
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

// The canvas content as HTML: the children of the editor's root component. The editor gives
// a selected element an id of its own making; the page keeps it only where a style rule names
// it, so selecting an element changes nothing in the saved page.
function bodyHtml(editor: Editor): string {
  const wrapper = editor.getWrapper();
  if (!wrapper) return "";
  const attributes = (component: Component, attrs: Record<string, unknown>) => {
    const id = attrs["id"];
    if (typeof id !== "string" || "id" in (component.get("attributes") ?? {})) return attrs;
    const styled = editor.Css.getRules(`#${CSS.escape(id)}`).some((rule) => Object.keys(rule.getStyle()).length > 0);
    if (styled) return attrs;
    const { id: _made, ...rest } = attrs;
    return rest;
  };
  return wrapper
    .components()
    .map((c: Component) => c.toHTML({ attributes }))
    .join("");
}
