// What the view reads from the selected component for the toolbar, and the actions with which
// it carries out the toolbar's commands on the component model.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { STRUCTURE_EDITED, tagOf, type ModelComponent, type ModelEditor } from "../../../canvas/model";
import type { ElementActions } from "./ElementToolbar";
import {
  DEFAULT_COMPUTED_STYLE,
  DEFAULT_IMAGE_SETTINGS,
  NO_LINK,
  RESET_IMAGE_STYLE,
  applyLink,
  changeGridColumns,
  changeGridGap,
  componentKind,
  defaultGridSettings,
  findImageFrame,
  findLinkComponent,
  firstFamily,
  gridSettingsOf,
  imageSettingsOf,
  linkSettingsOf,
  wrapImageInFrame,
  zoomStyleValue,
  type ComponentKind,
  type ComputedStyleState,
  type GridSettings,
  type ImageSettings,
  type LinkSettings,
} from "./rules";

export interface SelectionState {
  component: ModelComponent | null;
  componentType: ComponentKind;
  computedStyle: ComputedStyleState;
  gridSettings: GridSettings;
  imageSettings: ImageSettings;
  linkSettings: LinkSettings;
  link: ModelComponent | undefined;
}

export const EMPTY_SELECTION: SelectionState = {
  component: null,
  componentType: "other",
  computedStyle: DEFAULT_COMPUTED_STYLE,
  gridSettings: defaultGridSettings(),
  imageSettings: DEFAULT_IMAGE_SETTINGS,
  linkSettings: NO_LINK,
  link: undefined,
};

// A rendered element keeps the last readings when the component has none.
export function readSelection(component: ModelComponent, previous: SelectionState): SelectionState {
  const type = component.get("type");
  const kind = componentKind(typeof type === "string" ? type : "", tagOf(component));
  const link = findLinkComponent(component);
  const next: SelectionState = { ...previous, component, componentType: kind, link, linkSettings: linkSettingsOf(link) };
  const el = component.getEl();
  const view = el?.ownerDocument.defaultView;
  if (!el || !view) return next;
  const cs = view.getComputedStyle(el);
  next.computedStyle = {
    fontWeight: cs.fontWeight,
    fontStyle: cs.fontStyle,
    color: cs.color,
    fontFamily: cs.fontFamily,
    fontSize: cs.fontSize,
    textAlign: cs.textAlign,
    display: cs.display,
    flexDirection: cs.flexDirection,
    justifyContent: cs.justifyContent,
    alignItems: cs.alignItems,
    gap: cs.gap,
  };
  next.imageSettings = kind === "image" ? imageSettingsOf(component, cs.objectFit) : DEFAULT_IMAGE_SETTINGS;
  next.gridSettings = gridSettingsOf(component);
  return next;
}

// What the toolbar reads and changes for a selected component: the component itself, or, for a
// block that maps a source range and holds one element (a rendered heading, paragraph or
// image), that element, so a heading selected through its block shows the heading's own
// size and weight and a colour paints its text.
export function toolbarTarget(c: ModelComponent | undefined): ModelComponent | undefined {
  if (!c || !("data-source-file" in c.getAttributes())) return c;
  const inner = c.components().models.filter((m) => !NOT_ELEMENTS.has(String(m.get("type") ?? "")));
  return inner.length === 1 ? inner[0] : c;
}
const NOT_ELEMENTS = new Set(["textnode", "comment"]);

export interface ActionContext {
  editor: ModelEditor;
  // The component selected in the canvas, as the editor's store holds it.
  selected: () => ModelComponent | null;
  state: () => SelectionState;
  setLinkSettings: (settings: LinkSettings) => void;
  // Tells the view that the model changed where the editor raises no notice of its own.
  refresh: () => void;
  // Makes a family available in the canvas before the style names it.
  loadFont?: (family: string) => void;
  onDeleted?: () => void;
}

export function createElementActions(ctx: ActionContext): ElementActions {
  const selected = () => toolbarTarget(ctx.selected() ?? undefined);
  const style = (props: Record<string, string>) => {
    selected()?.addStyle(props);
    ctx.refresh();
  };
  const flex = (prop: string) => (value: string) => style({ display: "flex", [prop]: value });
  const imageTarget = () => {
    const c = selected();
    return c ? (findImageFrame(c) ?? c) : undefined;
  };
  const imageStyle = (props: Record<string, string>) => {
    imageTarget()?.addStyle(props);
    ctx.refresh();
  };
  const grid = (edit: (c: ModelComponent) => unknown) => {
    const c = selected();
    if (c && edit(c) !== undefined) ctx.refresh();
  };
  return {
    onFlexDirection: flex("flex-direction"),
    onJustifyContent: flex("justify-content"),
    onAlignItems: flex("align-items"),
    onGap: flex("gap"),
    onGridAddColumn: (b) => grid((c) => changeGridColumns(c, b, 1)),
    onGridRemoveColumn: (b) => grid((c) => changeGridColumns(c, b, -1)),
    onGridGapChange: (b, g) => grid((c) => (changeGridGap(c, b, g) ? true : undefined)),
    onLinkChange: (href) => {
      const link = ctx.state().link ?? findLinkComponent(selected());
      if (!link) return;
      applyLink(link, href);
      ctx.setLinkSettings({ href, isLink: true });
    },
    onImageZoomChange: (zoom) => imageStyle({ "--img-zoom": zoomStyleValue(zoom * 100) }),
    onImageFitChange: (fit) => imageStyle({ "--img-fit": fit }),
    onImageReset: () => imageStyle(RESET_IMAGE_STYLE),
    onImageWrap: () => {
      const img = selected();
      if (!img || !wrapImageInFrame(img)) return;
      ctx.editor.select(img);
      ctx.refresh();
    },
    onFontChange: (value) => {
      ctx.loadFont?.(firstFamily(value));
      style({ "font-family": value });
    },
    onFontSize: (size) => style({ "font-size": size }),
    onToggleBold: () => {
      const w = ctx.state().computedStyle.fontWeight;
      style({ "font-weight": w === "700" || w === "bold" ? "400" : "700" });
    },
    onToggleItalic: () => style({ "font-style": ctx.state().computedStyle.fontStyle === "italic" ? "normal" : "italic" }),
    onTextAlign: (value) => style({ "text-align": value }),
    onColorChange: (hex) => style({ [ctx.state().componentType === "container" ? "background-color" : "color"]: hex }),
    onDelete: () => {
      // The whole block goes, not only its content.
      const selected = ctx.selected();
      if (selected) {
        selected.remove();
        ctx.editor.trigger(STRUCTURE_EDITED);
      }
      ctx.onDeleted?.();
    },
  };
}

const REFRESHING = ["component:styleUpdate", "component:update"] as const;

// The toolbar's state for the component selected in the canvas (as the store holds it), read
// again when the selection or the component's style changes.
export function useElementSelection(
  editor: ModelEditor | null,
  selectedComponent: ModelComponent | null,
  options: { loadFont?: (family: string) => void } = {},
) {
  const [state, setState] = useState<SelectionState>(EMPTY_SELECTION);
  const latest = useRef(state);
  latest.current = state;
  const current = useRef(selectedComponent);
  current.current = selectedComponent;

  const refresh = useCallback(() => {
    const c = toolbarTarget(current.current ?? undefined);
    if (!c) return;
    setState((prev) => readSelection(c, prev));
  }, []);

  const clear = useCallback(() => setState((prev) => ({ ...prev, component: null, link: undefined, linkSettings: NO_LINK })), []);

  useEffect(() => {
    if (editor && selectedComponent) refresh();
    else clear();
  }, [editor, selectedComponent, refresh, clear]);

  useEffect(() => {
    if (!editor) return;
    for (const e of REFRESHING) editor.on(e, refresh);
    return () => {
      for (const e of REFRESHING) editor.off(e, refresh);
    };
  }, [editor, refresh]);

  const loadFont = options.loadFont;
  const actions = useMemo(
    () =>
      editor
        ? createElementActions({
            editor,
            selected: () => current.current,
            state: () => latest.current,
            setLinkSettings: (linkSettings) => setState((prev) => ({ ...prev, linkSettings })),
            refresh,
            loadFont,
            onDeleted: clear,
          })
        : null,
    [editor, refresh, clear, loadFont],
  );
  return { state, actions, refresh, clear };
}
