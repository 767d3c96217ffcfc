// The floating bar that edits the selected element: layout, grid, link, image, typeface, size,
// weight, slant, alignment, colour, and deletion. It only reports; the view's actions write.
import { useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import {
  AlignCenter,
  AlignLeft,
  AlignRight,
  Bold,
  Columns3,
  Image as ImageIcon,
  Italic,
  LayoutGrid,
  Link as LinkIcon,
  Maximize2,
  Trash2,
  X,
} from "lucide-react";
import { cn } from "../../../lib/utils";
import type { ModelComponent } from "../../../canvas/model";
import { ColorPicker, SegmentedControl, Stepper } from "./controls";
import { INTERFACE_WEIGHTS, loadFontInto } from "./fonts";
import {
  BREAKPOINTS,
  FONT_GROUPS,
  filterPageOptions,
  firstFamily,
  fontFamilyValue,
  fontLabel,
  fontSizeNumber,
  gapNumber,
  zoomPercent,
  type Breakpoint,
  type ComponentKind,
  type ComputedStyleState,
  type GridSettings,
  type ImageSettings,
  type LinkSettings,
  type PageOption,
} from "./rules";

export interface ElementActions {
  onFlexDirection(value: string): void;
  onJustifyContent(value: string): void;
  onAlignItems(value: string): void;
  onGap(value: string): void;
  onGridAddColumn(breakpoint: Breakpoint): void;
  onGridRemoveColumn(breakpoint: Breakpoint): void;
  onGridGapChange(breakpoint: Breakpoint, gapClass: string): void;
  onLinkChange(href: string): void;
  onImageZoomChange(zoom: number): void;
  onImageFitChange(fit: string): void;
  onImageReset(): void;
  onImageWrap(): void;
  onFontChange(fontFamily: string): void;
  onFontSize(size: string): void;
  onToggleBold(): void;
  onToggleItalic(): void;
  onTextAlign(value: string): void;
  onColorChange(hex: string): void;
  onDelete(): void;
}

export interface ElementToolbarProps extends ElementActions {
  isVisible: boolean;
  selectedComponent: ModelComponent | null;
  componentType: ComponentKind;
  computedStyle: ComputedStyleState;
  gridSettings: GridSettings;
  imageSettings: ImageSettings;
  linkSettings: LinkSettings;
  pageOptions: PageOption[];
}

type PopoverKey = "layout" | "grid" | "link" | "image" | "font" | "colour";

const Divider = () => <span aria-hidden className="mx-1 h-5 w-px bg-border" />;

// Opens one of the bar's popovers; a long label (a typeface name) is cut short, never wrapped.
function BarButton(props: { label: string; icon?: ReactNode; active?: boolean; onClick: () => void; title?: string; className?: string; style?: React.CSSProperties }) {
  return (
    <button
      type="button"
      title={props.title}
      aria-pressed={props.active}
      data-popover-trigger=""
      onClick={props.onClick}
      style={props.style}
      className={cn(
        "flex h-7 items-center gap-1.5 rounded-[6px] px-2 text-xs font-medium whitespace-nowrap text-text-secondary hover:bg-surface-warm cursor-pointer dark:hover:bg-accent/10",
        props.active && "bg-accent-subtle text-text-primary",
        props.className,
      )}
    >
      {props.icon}
      <span className="truncate">{props.label}</span>
    </button>
  );
}

function IconToggle(props: { label: string; active: boolean; onClick: () => void; children: ReactNode; danger?: boolean }) {
  return (
    <button
      type="button"
      aria-label={props.label}
      title={props.label}
      aria-pressed={props.danger ? undefined : props.active}
      onClick={props.onClick}
      className={cn(
        "flex h-7 w-7 items-center justify-center rounded-[6px] text-text-secondary cursor-pointer hover:bg-surface-warm dark:hover:bg-accent/10",
        props.active && "bg-accent-subtle text-text-primary",
        props.danger && "text-destructive hover:bg-destructive/10",
      )}
    >
      {props.children}
    </button>
  );
}

function Popover(props: { title: string; width: number; onClose?: () => void; caption?: boolean; children: ReactNode }) {
  return (
    <div
      role="dialog"
      aria-label={props.title}
      className="slab-sm absolute bottom-full left-1/2 z-40 mb-3 -translate-x-1/2 p-3"
      style={{ width: props.width }}
    >
      {props.caption ? (
        <div className="mb-1.5 text-[10px] font-medium uppercase tracking-wide text-text-tertiary">{props.title}</div>
      ) : (
        <div className="mb-2.5 flex items-center justify-between">
          <span className="text-xs font-semibold text-text-primary">{props.title}</span>
          <button type="button" aria-label="Close" onClick={props.onClose} className="rounded p-0.5 text-text-tertiary hover:text-text-primary cursor-pointer">
            <X size={13} />
          </button>
        </div>
      )}
      {props.children}
    </div>
  );
}

const Row = (props: { label: string; children: ReactNode }) => (
  <div className="mb-2 last:mb-0">
    <div className="mb-1 text-[10px] font-medium uppercase tracking-wide text-text-tertiary">{props.label}</div>
    {props.children}
  </div>
);

function LinkField(props: { href: string; pageOptions: PageOption[]; onLinkChange: (href: string) => void }) {
  const [text, setText] = useState(props.href);
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  // The link's own address filters nothing: the site's pages are offered until the user types.
  const [typed, setTyped] = useState(false);
  const shown = useRef(text);
  shown.current = text;
  useEffect(() => {
    // An address set from outside (another link) is not the user's typing.
    if (props.href === shown.current) return;
    setText(props.href);
    setTyped(false);
  }, [props.href]);
  const matches = typed ? filterPageOptions(props.pageOptions, text) : props.pageOptions;
  const pick = (o: PageOption) => {
    setTyped(false);
    setText(o.value);
    props.onLinkChange(o.value);
    setOpen(false);
  };
  return (
    <div className="relative">
      <input
        aria-label="Link address"
        value={text}
        placeholder="/about or https://example.com"
        spellCheck={false}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onChange={(e) => {
          setText(e.target.value);
          setTyped(true);
          setHighlight(0);
          props.onLinkChange(e.target.value);
          setOpen(true);
        }}
        onKeyDown={(e) => {
          if (matches.length === 0) return;
          if (e.key === "ArrowDown") {
            e.preventDefault();
            setHighlight((h) => Math.min(matches.length - 1, h + 1));
            setOpen(true);
          } else if (e.key === "ArrowUp") {
            e.preventDefault();
            setHighlight((h) => Math.max(0, h - 1));
            setOpen(true);
          } else if (e.key === "Enter" && open) {
            e.preventDefault();
            const o = matches[Math.min(highlight, matches.length - 1)];
            if (o) pick(o);
          } else if (e.key === "Escape") {
            setOpen(false);
          }
        }}
        className="inset-xs h-8 w-full px-2 text-xs text-text-primary outline-none"
      />
      {open && (
        <ul role="listbox" aria-label="Pages" className="mt-1 max-h-[160px] overflow-y-auto rounded-[6px] bg-surface-float p-1 text-xs">
          {matches.length === 0 && <li className="px-2 py-1 text-text-tertiary">No matches</li>}
          {matches.map((o, i) => (
            <li
              key={o.value}
              role="option"
              aria-selected={i === highlight}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(o);
              }}
              className={cn("cursor-pointer rounded px-2 py-1 text-text-secondary", i === highlight && "bg-accent-subtle text-text-primary")}
            >
              {o.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// Each row of the layout popover writes display flex with its own property.
function layoutRows(props: ElementToolbarProps) {
  const cs = props.computedStyle;
  return [
    {
      label: "Direction",
      small: true,
      // A block that is not a flex box has no direction: every block reads "row" there.
      value: /flex/.test(cs.display) ? cs.flexDirection || "row" : "",
      onChange: props.onFlexDirection,
      options: [
        { value: "column", label: "Vertical" },
        { value: "row", label: "Horizontal" },
      ],
    },
    {
      label: "Distribute",
      small: false,
      value: cs.justifyContent || "flex-start",
      onChange: props.onJustifyContent,
      options: [
        { value: "flex-start", title: "Start", icon: <AlignLeft size={14} /> },
        { value: "center", title: "Center", icon: <AlignCenter size={14} /> },
        { value: "flex-end", title: "End", icon: <AlignRight size={14} /> },
        { value: "space-between", title: "Space between", icon: <Maximize2 size={14} className="rotate-45" /> },
      ],
    },
    {
      label: "Align",
      small: true,
      value: cs.alignItems || "stretch",
      onChange: props.onAlignItems,
      options: ["Stretch:stretch", "Start:flex-start", "Center:center", "End:flex-end"].map((o) => {
        const [label, value] = o.split(":") as [string, string];
        return { value, label };
      }),
    },
    {
      label: "Gap",
      small: true,
      value: cs.gap || "0px",
      onChange: props.onGap,
      options: ["0", "4", "12", "24"].map((n) => ({ value: `${n}px`, label: n })),
    },
  ];
}

export function ElementToolbar(props: ElementToolbarProps) {
  const [popover, setPopover] = useState<PopoverKey | null>(null);
  const [breakpoint, setBreakpoint] = useState<Breakpoint>("base");
  const loaded = useRef(new Set<string>());
  const bar = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (popover === null) return;
    const onDown = (e: MouseEvent) => {
      if (bar.current && !bar.current.contains(e.target as Node)) setPopover(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // Focus inside the popover would fall to the page; it goes back to the button that opened it.
      if (bar.current?.contains(document.activeElement)) {
        bar.current.querySelector<HTMLElement>('[data-popover-trigger][aria-pressed="true"]')?.focus();
      }
      setPopover(null);
    };
    window.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [popover]);

  if (!props.isVisible || !props.selectedComponent) return null;
  const { componentType: kind, computedStyle: cs, gridSettings: grid, imageSettings: image } = props;
  const toggle = (k: PopoverKey) => setPopover((p) => (p === k ? null : k));
  const close = () => setPopover(null);
  const group = (k: PopoverKey, label: string, icon: ReactNode, body: ReactNode) => (
    <div>
      <BarButton label={label} icon={icon} active={popover === k} onClick={() => toggle(k)} />
      {popover === k && body}
    </div>
  );
  const textual = kind === "text" || kind === "container";
  const family = firstFamily(cs.fontFamily);
  const bold = cs.fontWeight === "700" || cs.fontWeight === "bold";
  const italic = cs.fontStyle === "italic";

  const pickFont = (f: string) => {
    if (!loaded.current.has(f)) {
      loaded.current.add(f);
      void loadFontInto(document, f, INTERFACE_WEIGHTS);
    }
    props.onFontChange(fontFamilyValue(f));
    close();
  };

  return (
    <div
      ref={bar}
      role="toolbar"
      aria-label="Element toolbar"
      className="border-stone pointer-events-auto bg-surface-float relative flex max-w-full flex-wrap items-center justify-center gap-0.5 rounded-[14px] px-1.5 py-1 shadow-[0_8px_24px_var(--color-shadow-dark)]"
    >
      {kind === "container" && (
        <>
          {group(
            "layout",
            "Layout",
            <Columns3 size={14} />,
            <Popover title="Layout" width={280} onClose={close}>
              {layoutRows(props).map((row) => (
                <Row key={row.label} label={row.label}>
                  <SegmentedControl size={row.small ? "sm" : "md"} label={row.label} value={row.value} onChange={row.onChange} options={row.options} />
                </Row>
              ))}
            </Popover>,
          )}
          <Divider />
        </>
      )}
      {grid.isGrid && (
        <>
          {group(
            "grid",
            "Grid",
            <LayoutGrid size={14} />,
            <Popover title="Grid" width={260} onClose={close}>
              <Row label="Breakpoint">
                <SegmentedControl
                  size="sm"
                  label="Breakpoint"
                  value={breakpoint}
                  onChange={(v) => setBreakpoint(v as Breakpoint)}
                  options={BREAKPOINTS.map((b) => ({ value: b.key, label: b.label }))}
                />
              </Row>
              <Row label="Columns">
                <Stepper
                  value={grid.cols[breakpoint]}
                  min={1}
                  max={12}
                  onChange={(v) => (v > grid.cols[breakpoint] ? props.onGridAddColumn(breakpoint) : props.onGridRemoveColumn(breakpoint))}
                />
              </Row>
              <Row label="Gap">
                <Stepper value={gapNumber(grid.gap[breakpoint])} min={0} max={12} onChange={(v) => props.onGridGapChange(breakpoint, `gap-${v}`)} />
              </Row>
            </Popover>,
          )}
          <Divider />
        </>
      )}
      {props.linkSettings.isLink && (
        <>
          {group(
            "link",
            "Link",
            <LinkIcon size={14} />,
            <Popover title="Link" width={280} caption>
              <LinkField href={props.linkSettings.href} pageOptions={props.pageOptions} onLinkChange={props.onLinkChange} />
            </Popover>,
          )}
          <Divider />
        </>
      )}
      {kind === "image" &&
        group(
          "image",
          "Image",
          <ImageIcon size={14} />,
          <Popover title="Image" width={240} onClose={close}>
            {image.hasFrame ? (
              <>
                <Row label="Zoom">
                  <div className="flex items-center gap-2">
                    <input
                      type="range"
                      aria-label="Zoom"
                      min={50}
                      max={200}
                      step={1}
                      value={zoomPercent(image.zoom)}
                      onChange={(e) => props.onImageZoomChange(Number(e.target.value) / 100)}
                      className="flex-1 accent-[var(--color-accent)]"
                    />
                    <span className="w-10 text-right text-xs tabular-nums text-text-secondary">{zoomPercent(image.zoom)}%</span>
                  </div>
                </Row>
                <Row label="Fit">
                  <SegmentedControl
                    size="sm"
                    label="Fit"
                    value={image.fit || "cover"}
                    onChange={props.onImageFitChange}
                    options={[
                      { value: "cover", label: "Cover" },
                      { value: "contain", label: "Contain" },
                    ]}
                  />
                </Row>
                <button type="button" onClick={props.onImageReset} className="inset-xs mt-1 h-7 w-full text-xs text-text-secondary cursor-pointer hover:text-text-primary">
                  Reset Position
                </button>
              </>
            ) : (
              <>
                <p className="mb-2 text-xs text-text-tertiary">Enable frame to crop &amp; pan</p>
                <button type="button" onClick={props.onImageWrap} className="inset-xs h-7 w-full text-xs text-text-secondary cursor-pointer hover:text-text-primary">
                  Add Frame
                </button>
              </>
            )}
          </Popover>,
        )}
      {textual && (
        <>
          <div>
            <BarButton
              label={fontLabel(cs.fontFamily)}
              title="Font"
              active={popover === "font"}
              onClick={() => toggle("font")}
              className="max-w-[120px]"
            />
            {popover === "font" && (
              <Popover title="Font" width={220} onClose={close}>
                <div className="max-h-[280px] overflow-y-auto" role="listbox" aria-label="Typefaces">
                  {FONT_GROUPS.map((g) => (
                    <div key={g.name} role="group" aria-label={g.name}>
                      <div className="sticky top-0 bg-surface-panel py-1 text-[10px] font-medium uppercase tracking-wide text-text-tertiary">{g.name}</div>
                      {g.families.map((f) => (
                        <button
                          key={f}
                          type="button"
                          role="option"
                          aria-selected={f === family}
                          onClick={() => pickFont(f)}
                          style={{ fontFamily: fontFamilyValue(f) }}
                          className={cn("block w-full rounded px-2 py-1 text-left text-sm text-text-secondary cursor-pointer hover:bg-surface-warm", f === family && "bg-accent-subtle text-text-primary")}
                        >
                          {f}
                        </button>
                      ))}
                    </div>
                  ))}
                </div>
              </Popover>
            )}
          </div>
          <Stepper label="Font size" value={fontSizeNumber(cs.fontSize)} min={8} max={120} onChange={(v) => props.onFontSize(`${v}px`)} />
          <Divider />
          <IconToggle label="Bold" active={bold} onClick={props.onToggleBold}>
            <Bold size={14} />
          </IconToggle>
          <IconToggle label="Italic" active={italic} onClick={props.onToggleItalic}>
            <Italic size={14} />
          </IconToggle>
          <IconToggle label="Align left" active={cs.textAlign === "left"} onClick={() => props.onTextAlign("left")}>
            <AlignLeft size={14} />
          </IconToggle>
          <IconToggle label="Align center" active={cs.textAlign === "center"} onClick={() => props.onTextAlign("center")}>
            <AlignCenter size={14} />
          </IconToggle>
          <IconToggle label="Align right" active={cs.textAlign === "right"} onClick={() => props.onTextAlign("right")}>
            <AlignRight size={14} />
          </IconToggle>
        </>
      )}
      {/* Delete travels with the control before it, so a bar that wraps never leaves it alone
          on a line. */}
      <span className="flex items-center gap-0.5">
        {textual && (
          <>
            <ColorPicker
              value={cs.color}
              onChange={props.onColorChange}
              open={popover === "colour"}
              onOpenChange={(o) => setPopover((p) => (o ? "colour" : p === "colour" ? null : p))}
            />
            <Divider />
          </>
        )}
        <IconToggle label="Delete" active={false} danger onClick={props.onDelete}>
          <Trash2 size={14} />
        </IconToggle>
      </span>
    </div>
  );
}
