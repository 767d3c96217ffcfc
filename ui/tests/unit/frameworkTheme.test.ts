import { frameworkTheme, frameworkThemeCss } from "../../src/editor/frameworkTheme";

const themeBlock = (...lines: string[]) => `@theme {\n${lines.map((l) => `  ${l}`).join("\n")}\n}`;

describe("the page's theme in the canvas", () => {
  it.each([
    [
      "theme.X replaces the runtime's namespace, extend adds to it",
      { theme: { colors: { ink: { DEFAULT: "#111", light: "#333" } }, extend: { colors: { brand: "#2f6feb" }, fontFamily: { sans: ["Inter", "system-ui", "Open Sans"] } } } },
      themeBlock("--color-*: initial;", "--color-ink: #111;", "--color-ink-light: #333;", "--color-brand: #2f6feb;", '--font-sans: Inter, system-ui, "Open Sans";'),
    ],
    [
      "every namespace the runtime knows, renamed where it names it differently",
      {
        theme: {
          extend: {
            fontWeight: { hair: "100" },
            letterSpacing: { tightest: "-0.1em" },
            lineHeight: { 11: "2.75rem" },
            boxShadow: { card: "0 1px 2px rgb(0 0 0 / 0.1)" },
            dropShadow: { glow: "0 0 8px #fff" },
            blur: { xs: "2px" },
            perspective: { far: "2000px" },
            aspectRatio: { photo: "4 / 3" },
            transitionTimingFunction: { snap: "cubic-bezier(0.2, 0, 0, 1)" },
            animation: { wiggle: "wiggle 1s ease-in-out infinite" },
            borderRadius: { xl2: "1.25rem" },
            spacing: { 18: "4.5rem", "0.5": "0.125rem" },
            screens: { "3xl": "1920px" },
            maxWidth: { prose2: "70ch" },
            backgroundImage: { hero: "url('/hero.jpg')" },
            zIndex: { modal: "60" },
            opacity: { 15: "0.15" },
            borderWidth: { DEFAULT: "2px", 3: "3px" },
          },
        },
      },
      themeBlock(
        "--font-weight-hair: 100;",
        "--tracking-tightest: -0.1em;",
        "--leading-11: 2.75rem;",
        "--shadow-card: 0 1px 2px rgb(0 0 0 / 0.1);",
        "--drop-shadow-glow: 0 0 8px #fff;",
        "--blur-xs: 2px;",
        "--perspective-far: 2000px;",
        "--aspect-photo: 4 / 3;",
        "--ease-snap: cubic-bezier(0.2, 0, 0, 1);",
        "--animate-wiggle: wiggle 1s ease-in-out infinite;",
        "--radius-xl2: 1.25rem;",
        "--spacing-18: 4.5rem;",
        "--spacing-0_5: 0.125rem;",
        "--breakpoint-3xl: 1920px;",
        "--container-prose2: 70ch;",
        "--background-image-hero: url('/hero.jpg');",
        "--z-index-modal: 60;",
        "--opacity-15: 15%;",
        // Number keys come first in an object, as in the page's own runtime.
        "--border-width-3: 3px;",
        "--default-border-width: 2px;",
      ),
    ],
    [
      "font sizes with their line height and details",
      { theme: { fontSize: { sm: ["0.875rem", "1.25rem"], lg: ["1.125rem", { lineHeight: "1.75rem", letterSpacing: "-0.01em" }], base: "1rem" } } },
      themeBlock(
        "--text-*: initial;",
        "--text-sm: 0.875rem;",
        "--text-sm--line-height: 1.25rem;",
        "--text-lg: 1.125rem;",
        "--text-lg--line-height: 1.75rem;",
        "--text-lg--letter-spacing: -0.01em;",
        "--text-base: 1rem;",
      ),
    ],
    [
      "colours with an alpha placeholder",
      { theme: { extend: { colors: { accent: "rgb(10 20 30 / <alpha-value>)" } } } },
      themeBlock("--color-accent: rgb(10 20 30 / 1);"),
    ],
    [
      "keyframes",
      { theme: { extend: { keyframes: { wiggle: { "0%, 100%": { transform: "rotate(-3deg)" }, "50%": { transform: "rotate(3deg)", animationTimingFunction: "ease" } } } } } },
      themeBlock("@keyframes wiggle {", "  0%, 100% { transform: rotate(-3deg); }", "  50% { transform: rotate(3deg); animation-timing-function: ease; }", "}"),
    ],
    ["class dark mode", { darkMode: "class" }, "@custom-variant dark (&:where(.dark, .dark *));"],
    ["selector dark mode", { darkMode: "selector" }, "@custom-variant dark (&:where(.dark, .dark *));"],
    ["class dark mode with its own selector", { darkMode: ["class", '[data-theme="night"]'] }, '@custom-variant dark (&:where([data-theme="night"], [data-theme="night"] *));'],
    ["variant dark mode", { darkMode: ["variant", "&:not(.light *)"] }, "@custom-variant dark (&:not(.light *));"],
    ["media dark mode is the runtime's own", { darkMode: "media" }, ""],
    [
      "dark mode and theme together",
      { darkMode: "class", theme: { extend: { colors: { night: "#000" } } } },
      "@custom-variant dark (&:where(.dark, .dark *));\n" + themeBlock("--color-night: #000;"),
    ],
    ["no configuration", null, ""],
    ["a value that would end the rule", { theme: { extend: { colors: { x: "red; } body { display: none" } } } }, ""],
    ["a dark selector that would end the rule", { darkMode: ["class", ".x{} body"] }, ""],
  ])("%s", (_name, config, css) => {
    expect(frameworkTheme(config).css).toBe(css);
  });

  it("names what it cannot carry", () => {
    const config = {
      darkMode: ["class", "a{"],
      plugins: ["forms"],
      presets: [],
      prefix: "tw-",
      content: ["./**/*.html"],
      theme: { width: { 128: "32rem" }, extend: { padding: { 13: "3.25rem" }, colors: { a: "#fff" } } },
    };
    expect(frameworkTheme(config).warnings).toEqual([
      "Page configuration: plugins is not carried into the editor",
      "Page configuration: prefix is not carried into the editor",
      'Page configuration: darkMode ["class","a{"] is not carried into the editor',
      "Page configuration: theme.width is not carried into the editor",
      "Page configuration: theme.extend.padding is not carried into the editor",
    ]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(frameworkThemeCss(config)).toBe(themeBlock("--color-a: #fff;"));
    expect(warn).toHaveBeenCalledTimes(5);
  });
});
