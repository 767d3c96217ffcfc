import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { createHash } from "node:crypto";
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

// `npm run dev` serves the window of a development session (KELVO_DEV_SERVER in the desktop
// app) at this fixed address. Hot reload needs a websocket to the server and React's inline
// refresh preamble; the page's policy forbids both, so only the served page allows exactly
// those two. A built interface keeps the policy of index.html unchanged.
const devPort = 5173;
const devServerPolicy = {
  name: "kelvo-dev-server-policy",
  apply: "serve" as const,
  transformIndexHtml(html: string) {
    for (const directive of ["script-src 'self';", "connect-src 'self'"]) {
      if (!html.includes(directive)) {
        throw new Error(`kelvo-dev-server-policy: index.html's policy has no "${directive}" to extend`);
      }
    }
    const preamble = createHash("sha256").update(react.preambleCode.replace("__BASE__", "/")).digest("base64");
    const relaxed = html
      .replace("script-src 'self';", `script-src 'self' 'sha256-${preamble}';`)
      .replace("connect-src 'self'", `connect-src 'self' ws://localhost:${devPort}`);
    return relaxed;
  },
};

// The two faces every first screen draws (body text and the card titles, Latin subset) are
// otherwise only asked for once the script has drawn text in them: the card would show first
// in a fallback font and redraw. Asked for by the page shell, they load beside the script.
const FIRST_SCREEN_FACES = [/\/dm-sans-latin-opsz-normal-[^/]*\.woff2$/, /\/cormorant-garamond-latin-wght-normal-[^/]*\.woff2$/];
const preloadFirstScreenFaces = {
  name: "kelvo-preload-first-screen-faces",
  apply: "build" as const,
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
  plugins: [dropWoffFallbacks, react(), tailwindcss(), devServerPolicy, preloadFirstScreenFaces],
  envPrefix: "KELVO_UI_",
  server: {
    host: "localhost",
    port: devPort,
    strictPort: true,
  },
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
    // Vitest leaves one core free by default, so a two-core machine ran every file in one
    // worker: most of a file's time is waiting on jsdom's set-up, which a second worker overlaps.
    maxWorkers: "100%",
    // Safety nets only: each test normally takes well under a second, but a machine loaded
    // far beyond its cores stretched one past 20 s.
    testTimeout: 90000,
    hookTimeout: 90000,
  },
});
