// The one component model of the canvas: the preview, the toolbar, the overlays, moves and the
// source mapping all use it. The method names are the editor library's own, so its components
// fit as they are (the adapter in this folder is the only place that knows the library);
// tests use a small fake with the same shape.
export type StyleMap = Record<string, string>;

export interface ModelCollection {
  readonly models: ModelComponent[];
  add(component: ModelComponent | { tagName: string; attributes?: Record<string, string>; style?: StyleMap }, options?: { at?: number }): ModelComponent;
}

export interface ModelComponent {
  get(key: "tagName" | "type"): unknown;
  getEl(): HTMLElement | undefined;
  parent(): ModelComponent | undefined;
  components(): ModelCollection;
  index(): number;
  getStyle(): StyleMap;
  // Adds or replaces the named properties of the component's own style.
  addStyle(style: StyleMap): void;
  getClasses(): string[];
  addClass(name: string): void;
  removeClass(name: string): void;
  getAttributes(): Record<string, unknown>;
  addAttributes(attributes: Record<string, string>): void;
  // Replaces every attribute.
  setAttributes(attributes: Record<string, unknown>): void;
  remove(): void;
  clone(): ModelComponent;
  move(parent: ModelComponent, options: { at: number }): void;
}

export interface ModelEditor {
  getSelected(): ModelComponent | undefined;
  select(component: ModelComponent): void;
  getWrapper(): { find(selector: string): ModelComponent[] } | undefined;
  Canvas: {
    getWindow(): Window | undefined;
    getDocument(): Document | undefined;
    getBody(): HTMLElement | undefined;
  };
  Components: { getById(id: string): ModelComponent | undefined };
  on(event: string, handler: (...args: unknown[]) => void): unknown;
  off(event: string, handler: (...args: unknown[]) => void): unknown;
  trigger(event: string): unknown;
}

// Raised on the editor after the user deleted, moved or duplicated an element: a change of the
// page that no source file holds.
export const STRUCTURE_EDITED = "kelvo:structure-edited";

export const tagOf = (c: ModelComponent): string => {
  const t = c.get("tagName");
  return typeof t === "string" ? t.toLowerCase() : "";
};

// The part of a component the source mapping reads; every ModelComponent is one.
export interface MappableComponent {
  getAttributes(): Record<string, unknown>;
  getEl(): HTMLElement | undefined;
  parent(): MappableComponent | undefined;
  components(): { readonly models: readonly MappableComponent[] };
}
