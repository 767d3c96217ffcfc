// The middle pane of the visual editor: the site page of the chosen folder in the page
// editor's canvas, edited pages kept as HTML buffers until the view saves or resets them.
import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import grapesjs, { type Component, type Editor } from "grapesjs";
import "grapesjs/dist/css/grapes.min.css";
import { AlertCircle, Loader2 } from "lucide-react";
import { getSitePage, getSubdomain } from "../lib/commands";
import { siteDomain } from "../config";
import { SelectionOverlay } from "../views/editor/overlay/SelectionOverlay";
import type { ModelComponent, ModelEditor } from "../views/editor/model";
import type { SourceChunk } from "./chunkTracker";
import { collectChunks, findMappedElement, type MappableComponent } from "./mapping";
import { familiesOfFontLink, pagePathForFolder, serialisePage, splitPage } from "./pageParts";
import { canvasElements } from "./canvasElements";
import { zoomedIn, zoomedOut, type ShownElement } from "./editorStore";
import { bundledFontCss, FRAMEWORK_RUNTIME_URL, frameworkThemeCss } from "./canvasAssets";
import { pageConfigOf } from "./pageConfig";
import { innerHtmlWithOriginals, sanitizePageHtml } from "./sanitize";
import { canvasCss, canvasMarkup, fallBackToSite, restoreAddresses } from "./projectAddresses";
import { editableTableCells, shownText } from "./tableCells";

export type DeviceKey = "desktop" | "tablet" | "mobile";
export interface DirtyHtmlPage {
  path: string;
  html: string;
}

export interface HybridPagePreviewHandle {
  zoomIn(): void;
  zoomOut(): void;
  setDevice(device: DeviceKey | string): void;
  loadFont(family: string): void;
  getChunksForSourceFile(sourceFile: string): SourceChunk[];
  getDirtyHtmlPages(): DirtyHtmlPage[];
  markHtmlBuffersSaved(paths: string[]): void;
  resetHtmlBuffers(): void;
}

export interface HybridPagePreviewProps {
  selectedFolder: string | null;
  onElementSelect?: (id: string, sourceFile: string, innerHtml: string, element: HTMLElement | null) => void;
  // An edit of a mapped element: its file and the text it now shows.
  onElementEdit?: (id: string, innerHtml: string, sourceFile: string, text: string) => void;
  // The mapped elements of a page just put into the canvas, as they show.
  onPageShown?: (elements: ShownElement[]) => void;
  // The chosen page could not be shown; nothing is selected any more.
  onPageFailed?: () => void;
  onEditorRef?: (editor: Editor | null) => void;
  onZoomChange?: (zoom: number) => void;
  onHtmlDirtyChange?: (dirty: boolean) => void;
  // Whether an unsaved page built from source files carries changes of look (classes,
  // styles, CSS) that no source file holds, so the next site build replaces them.
  onStyleEditChange?: (edited: boolean) => void;
  onDeviceChange?: (device: DeviceKey | string) => void;
  ref?: Ref<HybridPagePreviewHandle>;
}

const DEVICE_NAMES: Record<string, string> = { desktop: "Desktop", tablet: "Tablet" };

const CANVAS_CSS = `
* { box-sizing: border-box; }
body { margin: 0; font-family: -apple-system, BlinkMacSystemFont, sans-serif; }
[data-image-frame], .image-frame { position: relative; overflow: hidden; }
[data-image-frame] > img, .image-frame > img {
  width: 100%; height: 100%; display: block; object-fit: var(--img-fit, cover);
  transform: translate(var(--img-x, 0%), var(--img-y, 0%)) scale(var(--img-zoom, 1));
  transform-origin: center; will-change: transform; transition: none !important;
}`;

const STYLE_CHANGES = "component:styleUpdate component:update:classes styleable:change";

interface HtmlBuffer {
  html: string;
  dirty: boolean;
}

const asMappable = (c: Component) => c as unknown as MappableComponent;
// The toolbar and the overlays work on the editor library's own component model.
export const asModelEditor = (e: Editor) => e as unknown as ModelEditor;

export function HybridPagePreview(props: HybridPagePreviewProps) {
  const { selectedFolder, ref } = props;
  const callbacks = useRef(props);
  callbacks.current = props;

  const container = useRef<HTMLDivElement>(null);
  const [editor, setEditor] = useState<Editor | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [reloadCounter, setReloadCounter] = useState(0);
  const [selectedComponent, setSelectedComponent] = useState<Component | null>(null);

  const zoom = useRef(100);
  const device = useRef<string>("desktop");
  const currentPage = useRef<string | null>(null);
  const baseline = useRef("");
  const buffers = useRef(new Map<string, HtmlBuffer>());
  const handedOut = useRef(new Map<string, string>());
  const suppress = useRef(false);
  const finishTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const zoomTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const loadSeq = useRef(0);
  const loadingRef = useRef(true);
  const closing = useRef(false);
  // The published site, where the folder lacks a file the page shows; none until known.
  const siteOrigin = useRef<string | null>(null);
  // The look of each page as fetched, and the dirty pages built from sources whose look changed.
  const fetchedLook = useRef(new Map<string, string>());
  const styleEdited = useRef(new Set<string>());

  const reportDirty = useCallback(() => {
    callbacks.current.onHtmlDirtyChange?.([...buffers.current.values()].some((b) => b.dirty));
    for (const path of styleEdited.current) if (!buffers.current.get(path)?.dirty) styleEdited.current.delete(path);
    callbacks.current.onStyleEditChange?.(styleEdited.current.size > 0);
  }, []);

  const serialise = useCallback((): string | null => {
    if (!editor || baseline.current === "") return null;
    const frameBody = editor.Canvas.getDocument()?.body;
    const css = restoreAddresses(editor.getCss({ avoidProtected: true }) ?? "");
    return serialisePage(baseline.current, wrapperInnerHtml(editor), frameBody?.className ?? "", css);
  }, [editor]);

  const applyZoom = useCallback(
    (z: number) => {
      if (!editor) return;
      const frame = editor.Canvas.getFrameEl();
      if (frame) {
        const s = z / 100;
        // A device wider than the canvas (Tablet in a small window) is scaled down to fit.
        const fit = deviceFit(editor.Devices.getSelected()?.get("width"), container.current?.clientWidth ?? 0);
        Object.assign(frame.style, {
          transform: `scale(${s * fit})`,
          transformOrigin: "0 0",
          width: `${100 / s}%`,
          height: `${100 / (s * fit)}%`,
          position: "relative",
          top: "0",
          left: "0",
          display: "block",
          margin: "0",
          border: "0",
          transition: "none",
        });
        const doc = editor.Canvas.getDocument();
        for (const el of [doc?.documentElement, doc?.body]) {
          if (!el) continue;
          el.style.removeProperty("zoom");
          el.style.transition = "none";
        }
        doc?.body?.style.removeProperty("transform");
        doc?.body?.style.removeProperty("transform-origin");
      }
      editor.refresh();
      callbacks.current.onZoomChange?.(z);
    },
    [editor],
  );

  const scheduleZoom = useCallback(() => {
    if (zoomTimer.current) clearTimeout(zoomTimer.current);
    zoomTimer.current = setTimeout(() => applyZoom(zoom.current), 50);
  }, [applyZoom]);

  // The frame's scale follows the canvas's width.
  useEffect(() => {
    const el = container.current;
    if (!el || !editor) return;
    const observer = new ResizeObserver(() => scheduleZoom());
    observer.observe(el);
    return () => observer.disconnect();
  }, [editor, scheduleZoom]);

  // Editor set-up, once.
  useEffect(() => {
    const el = container.current;
    if (!el) return;
    el.innerHTML = "";
    closing.current = false;
    const ed = grapesjs.init({
      container: el,
      height: "100%",
      width: "auto",
      fromElement: false,
      storageManager: false,
      plugins: [editableTableCells],
      // Nothing leaves the machine.
      telemetry: false,
      panels: { defaults: [] },
      blockManager: { blocks: [] },
      // The editor's icon font would come from the internet; nothing here uses it.
      cssIcons: "",
      protectedCss: CANVAS_CSS,
      deviceManager: {
        devices: [
          { id: "desktop", name: "Desktop", width: "" },
          { id: "tablet", name: "Tablet", width: "768px", widthMedia: "992px" },
          { id: "mobile", name: "Mobile", width: "375px", widthMedia: "480px" },
        ],
      },
    });
    ed.on("load", () => {
      const doc = ed.Canvas.getDocument();
      if (!doc) return;
      // Links never navigate inside the canvas; they can still be selected.
      doc.addEventListener(
        "click",
        (e) => {
          if ((e.target as Element | null)?.closest?.("a")) e.preventDefault();
        },
        true,
      );
      // A picture the folder lacks is drawn from the published site (load errors do not
      // bubble; they are caught on the way down).
      doc.addEventListener(
        "error",
        (e) => {
          const target = e.target as Element | null;
          if (!target || typeof target.getAttribute !== "function") return;
          if (!fallBackToSite(target, siteOrigin.current)) return;
          const picture = target.parentElement;
          if (target.localName === "img" && picture?.localName === "picture") {
            for (const source of picture.querySelectorAll("source")) fallBackToSite(source, siteOrigin.current);
          }
          // The editor library would put its own placeholder in before the site answers.
          e.stopPropagation();
        },
        true,
      );
    });
    getSubdomain()
      .then((sub) => {
        siteOrigin.current = sub ? `https://${sub}.${siteDomain}` : null;
      })
      .catch(() => {
        siteOrigin.current = null;
      });
    setEditor(ed);
    callbacks.current.onEditorRef?.(ed);
    ed.setDevice("Desktop");
    return () => {
      if (finishTimer.current) clearTimeout(finishTimer.current);
      if (zoomTimer.current) clearTimeout(zoomTimer.current);
      // A counter, not a node: bumping it here voids every load still in flight.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      loadSeq.current++;
      // Taking the canvas down removes every component: none of that is an edit, and no
      // notice of it may reach the view that builds the editor anew.
      suppress.current = true;
      currentPage.current = null;
      closing.current = true;
      ed.destroy();
      setEditor(null);
      callbacks.current.onEditorRef?.(null);
    };
  }, []);

  // The framework's runtime in the canvas; resolves once it has loaded or failed.
  const ensureRuntime = useCallback((doc: Document): Promise<void> => {
    const existing = doc.head.querySelector<HTMLScriptElement>("script[data-kelvo-runtime]");
    if (existing) return Promise.resolve();
    return new Promise((resolve) => {
      const script = doc.createElement("script");
      script.src = FRAMEWORK_RUNTIME_URL;
      script.setAttribute("data-kelvo-runtime", "");
      script.onload = script.onerror = () => resolve();
      doc.head.appendChild(script);
    });
  }, []);

  const addFontCss = useCallback((doc: Document, family: string) => {
    const css = bundledFontCss(family);
    if (css === null) return;
    if ([...doc.head.querySelectorAll("style[data-font-family]")].some((s) => s.getAttribute("data-font-family") === family)) return;
    const style = doc.createElement("style");
    style.setAttribute("data-font-family", family);
    style.textContent = css;
    doc.head.appendChild(style);
  }, []);

  // Loading the chosen page.
  useEffect(() => {
    if (!editor) return;
    if (finishTimer.current) clearTimeout(finishTimer.current);
    const path = pagePathForFolder(selectedFolder);
    // Every choice of page drops the loads still under way, also a choice of the page the
    // canvas already shows: a slower page asked for in between must not replace it.
    const seq = ++loadSeq.current;
    if (path === currentPage.current) {
      if (loadingRef.current) {
        suppress.current = false;
        loadingRef.current = false;
        setLoading(false);
      }
      return;
    }
    loadingRef.current = true;
    setLoading(true);
    setError(null);
    (async () => {
      const buffered = buffers.current.get(path);
      const text = buffered ? buffered.html : await getSitePage(path);
      // The editor builds its canvas frame a moment after it starts; a quick answer waits for it.
      await new Promise<void>((resolve) => editor.onReady(() => resolve()));
      if (seq !== loadSeq.current) return;
      baseline.current = text;
      const parts = splitPage(text);
      const doc = editor.Canvas.getDocument();
      if (!doc) throw "The canvas is not ready";
      // Read as data: no script of the page ever runs.
      const config = parts.configScript === null ? null : pageConfigOf(parts.configScript);
      const runtime = ensureRuntime(doc);
      // Font links to the public web-font host become the bundled families, or nothing.
      for (const link of parts.fontLinks) for (const family of familiesOfFontLink(link)) addFontCss(doc, family);
      await runtime;
      if (seq !== loadSeq.current) return;
      // One page's theme at a time: the one before must not colour this page.
      doc.head.querySelector("style[data-kelvo-theme]")?.remove();
      if (config !== null) {
        const theme = frameworkThemeCss(config);
        const style = doc.createElement("style");
        style.setAttribute("type", "text/tailwindcss");
        style.setAttribute("data-kelvo-theme", "");
        style.textContent = theme;
        doc.head.appendChild(style);
      }
      suppress.current = true;
      editor.DomComponents.clear();
      editor.CssComposer.clear();
      // The page's relative addresses name files of the project folder; the canvas shows them
      // from there (the page as saved keeps its own addresses).
      editor.setComponents(canvasMarkup(sanitizePageHtml(parts.bodyHtml), path));
      if (parts.styleText !== "") editor.setStyle(canvasCss(parts.styleText, path));
      if (parts.bodyClass) doc.body.className = parts.bodyClass;
      else doc.body.removeAttribute("class");
      editor.refresh();
      currentPage.current = path;
      finishTimer.current = setTimeout(() => {
        finishTimer.current = null;
        if (!buffered) {
          const s = serialise();
          if (s !== null) {
            baseline.current = s;
            fetchedLook.current.set(path, lookOf(s));
          }
        }
        suppress.current = false;
        loadingRef.current = false;
        setLoading(false);
        reportDirty();
        scheduleZoom();
        callbacks.current.onPageShown?.(shownElements(doc));
      }, 0);
    })().catch((e: unknown) => {
      if (seq !== loadSeq.current) return;
      console.error("Loading the page failed:", e);
      suppress.current = false;
      loadingRef.current = false;
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
      setLoading(false);
      currentPage.current = null;
      // Nothing of the page shown before stays selected or in the hidden canvas: its toolbar
      // and source would otherwise stay on screen over "No page for this folder".
      suppress.current = true;
      editor.select(undefined);
      editor.DomComponents.clear();
      editor.CssComposer.clear();
      suppress.current = false;
      callbacks.current.onPageFailed?.();
    });
  }, [editor, selectedFolder, reloadCounter, serialise, ensureRuntime, addFontCss, reportDirty, scheduleZoom]);

  // Selection and change tracking.
  useEffect(() => {
    if (!editor) return;
    const onSelected = () => {
      const selected = editor.getSelected();
      if (!selected) return;
      // The clicked element stays selected (the toolbar reads and changes it); the source pane
      // follows the mapped block around it.
      const mapped = findMappedElement(asMappable(selected));
      const el = selected.getEl() ?? null;
      if (mapped) {
        callbacks.current.onElementSelect?.(mapped.id, mapped.sourceFile, innerHtmlWithOriginals(mapped.element), mapped.element);
        return;
      }
      const id = String(selected.getAttributes()["id"] ?? "") || el?.id || selected.getId() || "";
      callbacks.current.onElementSelect?.(id, "", el ? innerHtmlWithOriginals(el) : "", el);
    };
    const reportEdit = (component: Component | undefined) => {
      if (closing.current) return;
      const mapped = component ? findMappedElement(asMappable(component)) : null;
      if (!mapped) return;
      const el = mapped.element;
      callbacks.current.onElementEdit?.(mapped.id, innerHtmlWithOriginals(el), mapped.sourceFile, shownText(el));
    };
    const onUpdate = (component: Component) => {
      // Text being typed in place is reported once, when its editing ends: half a word is
      // not an edit of the source.
      const editing = editor.getEditing();
      if (!editing || !isWithin(component, editing)) reportEdit(component);
      trackChange();
    };
    // Typing in place ends when the element leaves text editing.
    const onEditingEnd = (view?: { model?: Component }) => reportEdit(view?.model ?? editor.getSelected());
    // Text typed in the canvas reaches the components when editing ends, as added and removed
    // children rather than as an update.
    const trackChange = () => {
      if (suppress.current || currentPage.current === null) return;
      const s = serialise();
      if (s === null || s === baseline.current) return;
      buffers.current.set(currentPage.current, { html: s, dirty: true });
      baseline.current = s;
      const page = currentPage.current;
      const fromSources = editor.Canvas.getDocument()?.querySelector("[data-source-file]") != null;
      if (fromSources && fetchedLook.current.has(page) && lookOf(s) !== fetchedLook.current.get(page)) {
        styleEdited.current.add(page);
      } else {
        styleEdited.current.delete(page);
      }
      reportDirty();
    };
    const track = () => setSelectedComponent(editor.getSelected() ?? null);
    editor.on("component:selected component:deselected", track);
    editor.on("component:selected", onSelected);
    editor.on("component:update", onUpdate);
    // A style or class change alone raises no update of the component, and is an edit all the
    // same: the saved page carries the editor's CSS.
    editor.on(`component:add component:remove ${STYLE_CHANGES}`, trackChange);
    editor.on("rte:disable", onEditingEnd);
    return () => {
      editor.off("rte:disable", onEditingEnd);
      editor.off(`component:add component:remove ${STYLE_CHANGES}`, trackChange);
      editor.off("component:selected component:deselected", track);
      editor.off("component:selected", onSelected);
      editor.off("component:update", onUpdate);
    };
  }, [editor, serialise, reportDirty]);

  // Messages posted to the interface's window by its own origin.
  useEffect(() => {
    if (!editor) return;
    const onMessage = (e: MessageEvent) => {
      if (e.origin !== window.location.origin) return;
      const data = e.data as { type?: unknown; elementId?: unknown; html?: unknown } | null;
      if (typeof data !== "object" || data === null || typeof data.elementId !== "string") return;
      const elements = canvasElements(editor);
      if (data.type === "highlight-element") {
        elements.selectAndReveal(data.elementId);
      } else if (data.type === "update-element" && typeof data.html === "string") {
        elements.replaceContent(data.elementId, data.html);
      } else if (data.type === "element-deleted") {
        elements.markDeleted(data.elementId);
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [editor]);

  useImperativeHandle(
    ref,
    (): HybridPagePreviewHandle => ({
      zoomIn() {
        zoom.current = zoomedIn(zoom.current);
        applyZoom(zoom.current);
        if (!loadingRef.current) scheduleZoom();
      },
      zoomOut() {
        zoom.current = zoomedOut(zoom.current);
        applyZoom(zoom.current);
        if (!loadingRef.current) scheduleZoom();
      },
      setDevice(key) {
        editor?.setDevice(DEVICE_NAMES[key] ?? "Mobile");
        device.current = key;
        applyZoom(zoom.current);
        callbacks.current.onDeviceChange?.(key);
      },
      loadFont(family) {
        const doc = editor?.Canvas.getDocument();
        if (doc) addFontCss(doc, family);
      },
      getChunksForSourceFile(sourceFile) {
        const wrapper = editor?.getWrapper();
        return wrapper ? collectChunks(asMappable(wrapper), sourceFile) : [];
      },
      getDirtyHtmlPages() {
        const pages: DirtyHtmlPage[] = [];
        for (const [path, b] of buffers.current) {
          if (!b.dirty) continue;
          pages.push({ path, html: b.html });
          handedOut.current.set(path, b.html);
        }
        return pages;
      },
      markHtmlBuffersSaved(paths) {
        for (const path of paths) {
          const b = buffers.current.get(path);
          // A buffer edited after it was handed out stays.
          if (b && handedOut.current.get(path) === b.html) buffers.current.delete(path);
          handedOut.current.delete(path);
        }
        reportDirty();
      },
      resetHtmlBuffers() {
        buffers.current.clear();
        styleEdited.current.clear();
        handedOut.current.clear();
        currentPage.current = null;
        baseline.current = "";
        setReloadCounter((n) => n + 1);
        reportDirty();
      },
    }),
    [editor, applyZoom, scheduleZoom, addFontCss, reportDirty],
  );

  return (
    <div className="kelvo-preview relative h-full w-full overflow-hidden" data-testid="page-preview">
      <div ref={container} className={error !== null ? "invisible h-full" : "h-full"} />
      {editor && <SelectionOverlay editor={asModelEditor(editor)} selectedComponent={selectedComponent as unknown as ModelComponent | null} />}
      {error !== null && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 text-text-muted">
          <AlertCircle className="size-8" aria-hidden />
          <p>No page for this folder</p>
        </div>
      )}
      {loading && error === null && (
        <div className="absolute inset-0 flex items-center justify-center bg-white/60" role="status" aria-label="Loading page">
          <Loader2 className="size-6 animate-spin" aria-hidden />
        </div>
      )}
    </div>
  );
}

// The scale that fits a device's page width (such as "768px"; none for the full width) into
// the canvas's width: never above 1.
export function deviceFit(deviceWidth: string | null | undefined, canvasWidth: number): number {
  const width = parseFloat(deviceWidth ?? "");
  if (!(width > 0) || !(canvasWidth > 0)) return 1;
  return Math.min(1, canvasWidth / width);
}

// One of the two components lies inside the other (or they are one): an update of the edited
// text's mapped wrapper is part of the same typing.
function isWithin(component: Component, other: Component): boolean {
  for (let c: Component | undefined = other; c; c = c.parent()) if (c === component) return true;
  for (let c: Component | undefined = component; c; c = c.parent()) if (c === other) return true;
  return false;
}

// The mapped elements of the canvas document, as they show now.
function shownElements(doc: Document): ShownElement[] {
  return [...doc.querySelectorAll<HTMLElement>("[data-source-file][data-source-start][id]")].map((el) => ({
    id: el.id,
    file: el.getAttribute("data-source-file") ?? "",
    text: shownText(el),
    html: innerHtmlWithOriginals(el),
  }));
}

// What a serialised page looks like beyond its text: its style elements and the classes and
// style attributes of its markup (the body's included). Text typed in a mapped element
// reaches its source file; this does not.
function lookOf(page: string): string {
  return [...page.matchAll(/\s(?:class|style)="[^"]*"|<style\b[^>]*>[\s\S]*?<\/style>/g)].map((m) => m[0]).join("\n");
}

// The canvas content as HTML: the children of the editor's root component. The editor gives
// a selected element an id of its own making; the page keeps it only where a style rule names
// it, so selecting an element changes nothing in the saved page.
function wrapperInnerHtml(editor: Editor): string {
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
