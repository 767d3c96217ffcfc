import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import path from "node:path";

// The desktop build names its own output folder; a plain `npm run build` writes ui/dist.
const outDir = process.env.KELVO_UI_OUT ? path.resolve(process.env.KELVO_UI_OUT) : "dist";

// The font packages list a WOFF file after each WOFF2 for browsers without WOFF2. WebKitGTK
// always takes the WOFF2, so the fallbacks would only add about 2 MB of unused bytes to the
// executable's asset table.
const woffFallback = /,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g;
const dropWoffFallbacks = {
  name: "kelvo-drop-woff-fallbacks",
  enforce: "pre" as const,
  transform(code: string, id: string) {
    if (!/[\\/]@fontsource(-variable)?[\\/].*\.css(\?|$)/.test(id)) return null;
    return { code: code.replace(woffFallback, ""), map: null };
  },
};

// The two faces every first screen draws (body text and the card titles, Latin subset) are
// otherwise only asked for once the script has drawn text in them: the card would show first
// in a fallback font and redraw. Asked for by the page shell, they load beside the script.
const FIRST_SCREEN_FACES = [/\/dm-sans-latin-opsz-normal-[^/]*\.woff2$/, /\/cormorant-garamond-latin-wght-normal-[^/]*\.woff2$/];
const preloadFirstScreenFaces = {
  name: "kelvo-preload-first-screen-faces",
  transformIndexHtml: {
    order: "post" as const,
    handler(_html: string, ctx: { bundle?: Record<string, { fileName: string }> }) {
      const files = Object.values(ctx.bundle ?? {}).map((f) => `/${f.fileName}`);
      return FIRST_SCREEN_FACES.map((face) => {
        const href = files.find((f) => face.test(f));
        if (!href) throw new Error(`No build file for the first screen's face ${face}`);
        return {
          tag: "link",
          attrs: { rel: "preload", as: "font", type: "font/woff2", href, crossorigin: "" },
          injectTo: "head" as const,
        };
      });
    },
  },
};

export default defineConfig({
  plugins: [dropWoffFallbacks, react(), tailwindcss(), preloadFirstScreenFaces],
  envPrefix: "KELVO_UI_",
  build: {
    outDir,
    emptyOutDir: true,
    // The editor's stylesheet goes with its script, so the first screen parses neither; the
    // asset table takes every file of the output folder, whatever the chunks are named.
    cssCodeSplit: true,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    css: false,
    // Generous for a loaded 2-core machine; each test normally takes well under a second.
    testTimeout: 20000,
  },
});
