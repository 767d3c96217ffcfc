// The middle pane of the visual editor: the site page of the chosen folder in the page
// editor's canvas. What it shows of a page comes from the page's record in the editor's store
// (its held HTML, else the service's page), and every edit goes back into that record.
import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import { AlertCircle, Loader2 } from "lucide-react";
import { getSitePage, getSubdomain } from "../lib/commands";
import { siteDomain } from "../config";
import { SelectionOverlay } from "../views/editor/overlay/SelectionOverlay";
import type { ModelComponent } from "../canvas/model";
import { createPageCanvas, type PageCanvas } from "../canvas/pageCanvas";
import { shownText } from "../canvas/tableCells";
import type { SourceChunk } from "./chunkTracker";
import { findMappedElement } from "./mapping";
import { familiesOfFontLink, pagePathForFolder, serialisePage, splitPage } from "./pageParts";
import { useEditorStore, type EditorStore, type ShownElement } from "./editorStore";
import { bundledFontCss, FRAMEWORK_RUNTIME_URL, frameworkThemeCss } from "./canvasAssets";
import { pageConfigOf } from "./pageConfig";
import { innerHtmlWithOriginals, sanitizePageHtml } from "./sanitize";
import { canvasCss, canvasMarkup, fallBackToSite, restoreAddresses } from "./projectAddresses";

export type { DirtyHtmlPage } from "./editorStore";

export interface HybridPagePreviewHandle {
  loadFont(family: string): void;
  getChunksForSourceFile(sourceFile: string): SourceChunk[];
  // Loads the page in the canvas again, as its record now holds it.
  reloadPage(): void;
}

export interface HybridPagePreviewProps {
  // The editor's store: the preview shows its zoom and device, and its page records.
  store: EditorStore;
  selectedFolder: string | null;
  // A component selected in the canvas, with the mapped block (or the element) it reports.
  onElementSelect?: (id: string, sourceFile: string, innerHtml: string, component: ModelComponent) => void;
  onElementDeselect?: () => void;
  // An edit of a mapped element: its file and the text it now shows.
  onElementEdit?: (id: string, innerHtml: string, sourceFile: string, text: string) => void;
  // The mapped elements of a page just put into the canvas, as they show.
  onPageShown?: (elements: ShownElement[]) => void;
  // The chosen page could not be shown; nothing is selected any more.
  onPageFailed?: () => void;
  onCanvasRef?: (canvas: PageCanvas | null) => void;
  ref?: Ref<HybridPagePreviewHandle>;
}

const CANVAS_CSS = `
* { box-sizing: border-box; }
body { margin: 0; font-family: -apple-system, BlinkMacSystemFont, sans-serif; }
[data-image-frame], .image-frame { position: relative; overflow: hidden; }
[data-image-frame] > img, .image-frame > img {
  width: 100%; height: 100%; display: block; object-fit: var(--img-fit, cover);
  transform: translate(var(--img-x, 0%), var(--img-y, 0%)) scale(var(--img-zoom, 1));
  transform-origin: center; will-change: transform; transition: none !important;
}`;

export function HybridPagePreview(props: HybridPagePreviewProps) {
  const { selectedFolder, ref, store } = props;
  const callbacks = useRef(props);
  callbacks.current = props;

  const container = useRef<HTMLDivElement>(null);
  const [editor, setEditor] = useState<PageCanvas | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [reloadCounter, setReloadCounter] = useState(0);
  const zoom = useEditorStore(store, (s) => s.zoom);
  const device = useEditorStore(store, (s) => s.device);
  const selectedComponent = useEditorStore(store, (s) => s.selectedComponent);
  const zoomNow = useRef(zoom);
  zoomNow.current = zoom;
  const currentPage = useRef<string | null>(null);
  const baseline = useRef("");
  const suppress = useRef(false);
  const finishTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const zoomTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const loadSeq = useRef(0);
  const loadingRef = useRef(true);
  const closing = useRef(false);
  // The published site, where the folder lacks a file the page shows; none until known.
  const siteOrigin = useRef<string | null>(null);
  const serialise = useCallback((): string | null => {
    if (!editor || baseline.current === "") return null;
    const frameBody = editor.document()?.body;
    const css = restoreAddresses(editor.css());
    return serialisePage(baseline.current, editor.bodyHtml(), frameBody?.className ?? "", css);
  }, [editor]);

  const applyZoom = useCallback(
    (z: number) => {
      if (!editor) return;
      const frame = editor.frame();
      if (frame) {
        const s = z / 100;
        // A device wider than the canvas (Tablet in a small window) is scaled down to fit.
        const fit = deviceFit(editor.deviceWidth(), container.current?.clientWidth ?? 0);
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
        const doc = editor.document();
        for (const el of [doc?.documentElement, doc?.body]) {
          if (!el) continue;
          el.style.removeProperty("zoom");
          el.style.transition = "none";
        }
        doc?.body?.style.removeProperty("transform");
        doc?.body?.style.removeProperty("transform-origin");
      }
      editor.refresh();
    },
    [editor],
  );

  const scheduleZoom = useCallback(() => {
    if (zoomTimer.current) clearTimeout(zoomTimer.current);
    zoomTimer.current = setTimeout(() => applyZoom(zoomNow.current), 50);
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
    const ed = createPageCanvas({ container: el, protectedCss: CANVAS_CSS });
    ed.onFrameLoad((doc) => {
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
    callbacks.current.onCanvasRef?.(ed);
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
      callbacks.current.onCanvasRef?.(null);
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
      const buffered = callbacks.current.store.heldHtml(path);
      const text = buffered ?? (await getSitePage(path));
      // The editor builds its canvas frame a moment after it starts; a quick answer waits for it.
      await editor.ready();
      if (seq !== loadSeq.current) return;
      baseline.current = text;
      const parts = splitPage(text);
      const doc = editor.document();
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
      editor.clear();
      // The page's relative addresses name files of the project folder; the canvas shows them
      // from there (the page as saved keeps its own addresses).
      editor.show(canvasMarkup(sanitizePageHtml(parts.bodyHtml), path), parts.styleText === "" ? "" : canvasCss(parts.styleText, path));
      if (parts.bodyClass) doc.body.className = parts.bodyClass;
      else doc.body.removeAttribute("class");
      editor.refresh();
      currentPage.current = path;
      finishTimer.current = setTimeout(() => {
        finishTimer.current = null;
        if (buffered === undefined) {
          const s = serialise();
          if (s !== null) {
            baseline.current = s;
            callbacks.current.store.pageFetched(path, s);
          }
        }
        suppress.current = false;
        loadingRef.current = false;
        setLoading(false);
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
      editor.deselect();
      editor.clear();
      suppress.current = false;
      callbacks.current.onPageFailed?.();
    });
  }, [editor, selectedFolder, reloadCounter, serialise, ensureRuntime, addFontCss, scheduleZoom]);

  // Selection and change tracking.
  useEffect(() => {
    if (!editor) return;
    const onSelectionChange = () => {
      const selected = editor.model.getSelected();
      if (!selected) {
        callbacks.current.onElementDeselect?.();
        return;
      }
      // The clicked element stays selected (the toolbar reads and changes it); the source pane
      // follows the mapped block around it.
      const mapped = findMappedElement(selected);
      if (mapped) {
        callbacks.current.onElementSelect?.(mapped.id, mapped.sourceFile, innerHtmlWithOriginals(mapped.element), selected);
        return;
      }
      const el = selected.getEl();
      const id = String(selected.getAttributes()["id"] ?? "") || el?.id || editor.idOf(selected) || "";
      callbacks.current.onElementSelect?.(id, "", el ? innerHtmlWithOriginals(el) : "", selected);
    };
    const reportEdit = (component: ModelComponent | undefined) => {
      if (closing.current) return;
      const mapped = component ? findMappedElement(component) : null;
      if (!mapped) return;
      const el = mapped.element;
      callbacks.current.onElementEdit?.(mapped.id, innerHtmlWithOriginals(el), mapped.sourceFile, shownText(el));
    };
    const onUpdate = (component: ModelComponent) => {
      // Text being typed in place is reported once, when its editing ends: half a word is
      // not an edit of the source.
      const editing = editor.editing();
      if (!editing || !isWithin(component, editing)) reportEdit(component);
      trackChange();
    };
    // Text typed in the canvas reaches the components when editing ends, as added and removed
    // children rather than as an update.
    const trackChange = () => {
      if (suppress.current || currentPage.current === null) return;
      const s = serialise();
      if (s === null || s === baseline.current) return;
      baseline.current = s;
      // An edit undone (a refused canvas edit put back, text typed and deleted again) leaves
      // nothing to save; the record says so.
      callbacks.current.store.holdPage(currentPage.current, s, fromSources());
    };
    const fromSources = () => editor.document()?.querySelector("[data-source-file]") != null;
    // The change itself has reached the page's record by now (or changed nothing of the page).
    const onStructureEdit = () => {
      trackChange();
      const page = currentPage.current;
      if (page !== null && fromSources()) callbacks.current.store.pageStructureEdited(page);
    };
    const undo = [
      editor.onSelectionChange(onSelectionChange),
      editor.onStructureEdit(onStructureEdit),
      editor.onComponentUpdate(onUpdate),
      editor.onContentChange(trackChange),
      editor.onEditingEnd(reportEdit),
    ];
    return () => undo.forEach((u) => u());
  }, [editor, serialise]);

  // The store's zoom and device, shown.
  useEffect(() => {
    if (!editor) return;
    applyZoom(zoom);
    if (!loadingRef.current) scheduleZoom();
  }, [editor, zoom, applyZoom, scheduleZoom]);
  useEffect(() => {
    if (!editor) return;
    editor.setDevice(device);
    applyZoom(zoomNow.current);
  }, [editor, device, applyZoom]);

  // Messages posted to the interface's window by its own origin.
  useEffect(() => {
    if (!editor) return;
    const onMessage = (e: MessageEvent) => {
      if (e.origin !== window.location.origin) return;
      const data = e.data as { type?: unknown; elementId?: unknown; html?: unknown } | null;
      if (typeof data !== "object" || data === null || typeof data.elementId !== "string") return;
      const elements = editor.elements();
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
      loadFont(family) {
        const doc = editor?.document();
        if (doc) addFontCss(doc, family);
      },
      getChunksForSourceFile(sourceFile) {
        return editor?.chunksOf(sourceFile) ?? [];
      },
      reloadPage() {
        currentPage.current = null;
        baseline.current = "";
        setReloadCounter((n) => n + 1);
      },
    }),
    [editor, addFontCss],
  );

  return (
    <div className="kelvo-preview relative h-full w-full overflow-hidden" data-testid="page-preview">
      <div ref={container} className={error !== null ? "invisible h-full" : "h-full"} />
      {editor && (
        <SelectionOverlay
          editor={editor.model}
          selectedComponent={selectedComponent}
          onDragChange={(on) => store.setDragging(on)}
        />
      )}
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
function isWithin(component: ModelComponent, other: ModelComponent): boolean {
  for (let c: ModelComponent | undefined = other; c; c = c.parent()) if (c === component) return true;
  for (let c: ModelComponent | undefined = component; c; c = c.parent()) if (c === other) return true;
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
