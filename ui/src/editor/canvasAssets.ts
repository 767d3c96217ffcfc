// What the canvas needs besides the page, all from the application's own assets: the CSS
// framework's browser runtime and the bundled font families. The page's framework
// configuration becomes the runtime's theme in `frameworkTheme.ts`.
import tailwindRuntimeUrl from "@tailwindcss/browser?url";
import inter400 from "@fontsource/inter/latin-400.css?inline";
import inter500 from "@fontsource/inter/latin-500.css?inline";
import inter600 from "@fontsource/inter/latin-600.css?inline";
import inter700 from "@fontsource/inter/latin-700.css?inline";
import dmSans from "@fontsource-variable/dm-sans/index.css?inline";
import jetbrainsMono from "@fontsource-variable/jetbrains-mono/index.css?inline";
import cormorant from "@fontsource-variable/cormorant-garamond/index.css?inline";

export const FRAMEWORK_RUNTIME_URL = tailwindRuntimeUrl;

// The variable packages name their families "<Name> Variable"; pages ask for "<Name>".
const FONTS: Record<string, string> = {
  Inter: [inter400, inter500, inter600, inter700].join("\n"),
  "DM Sans": dmSans.replace(/DM Sans Variable/g, "DM Sans"),
  "JetBrains Mono": jetbrainsMono.replace(/JetBrains Mono Variable/g, "JetBrains Mono"),
  "Cormorant Garamond": cormorant.replace(/Cormorant Garamond Variable/g, "Cormorant Garamond"),
};

export function bundledFontCss(family: string): string | null {
  return FONTS[family] ?? null;
}


export { frameworkThemeCss } from "./frameworkTheme";
