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

export default defineConfig({
  plugins: [dropWoffFallbacks, react(), tailwindcss()],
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
