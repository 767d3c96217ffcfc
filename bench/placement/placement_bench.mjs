// Canvas text placement (ui/src/editor/placement.ts) on large blocks and on blocks with
// character references written without ";" or in the Windows-1252 range: for each shape, one
// edit as typed in the canvas, the time it takes, the renderings of its block and the peak
// memory it adds, next to one rendering of the block (the baseline). Each shape runs in a
// process of its own, so its peak is its own.
//
//   node bench/placement/placement_bench.mjs      every shape (exit 1 only when one fails to run)
//
// The placement is bundled with the interface's esbuild and runs under jsdom, as in the unit
// tests. Targets: every edit placed, at most 20 renderings, under 128 MiB of added peak memory.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, "../../ui");
const require = createRequire(path.join(ui, "package.json"));

// ---- the shapes ----

// Plain words, the same on every run.
function words(bytes, seed = 7) {
  const list = ["parking", "bakery", "yard", "counter", "bikes", "locks", "free", "open", "late", "sunday", "map", "the", "and", "of"];
  let out = "";
  let n = seed;
  while (out.length < bytes) {
    n = (n * 1103515245 + 12345) % 2147483648;
    out += (out ? " " : "") + list[n % list.length];
  }
  return out;
}

// Each shape: its source, whether it is Markdown, and the edit made to the canvas's HTML.
const deleteNearEnd = (html) => {
  const at = html.lastIndexOf("bakery");
  return html.slice(0, at + 2) + html.slice(at + 3);
};
const typeInMiddle = (html) => {
  const at = html.indexOf(" ", Math.floor(html.length / 2));
  return html.slice(0, at) + " kelvo" + html.slice(at);
};
const SHAPES = {
  "paragraph, 3 KB, with &#150;": () => ({ source: `${words(1500)} &#150; ${words(1500, 11)} bakery end`, markdown: true, edit: deleteNearEnd }),
  "paragraph, 7.5 KB, with &#150;": () => ({ source: `${words(3700)} &#150; ${words(3700, 11)} bakery end`, markdown: true, edit: deleteNearEnd }),
  "raw HTML paragraph, 3 KB, with &copy (no ;)": () => ({ source: `<p>${words(1500)} &copy ${words(1500, 11)} bakery end</p>`, markdown: true, edit: deleteNearEnd }),
  "raw HTML paragraph, 3 KB, with &lt and &#8212 (no ;)": () => ({ source: `<p>${words(1500)} &lt &#8212 ${words(1500, 11)} bakery end</p>`, markdown: true, edit: deleteNearEnd }),
  ".html page source, 3 KB, with &lt and &#8212 (no ;)": () => ({ source: `<p>${words(1500)} &lt &#8212 ${words(1500, 11)} bakery end</p>`, markdown: false, edit: deleteNearEnd }),
  // 3,000 characters of a quoted attribute value with ">" in it before the text.
  ".html page source, 3 KB, a \">\" in an attribute": () => ({ source: `<p title="${"a>".repeat(1500)}">${words(1500)} bakery end</p>`, markdown: false, edit: deleteNearEnd }),
  "table, 21 KB, 200 rows, a word typed in the last cell": () => {
    const rows = Array.from({ length: 200 }, (_, i) => `| ${words(45, i + 1)} | ${words(45, i + 3)} | ${i} |`);
    return {
      source: `| Name | Notes | N |\n|---|---|---|\n${rows.join("\n")}`,
      markdown: true,
      edit: (html) => {
        const at = html.lastIndexOf("</td>");
        return html.slice(0, at) + " more" + html.slice(at);
      },
    };
  },
  "paragraph, 71 KB, a word typed in the middle": () => ({ source: words(71 * 1024), markdown: true, edit: typeInMiddle }),
};

// ---- one shape, in a process of its own ----

async function runShape(name, bundle) {
  const { JSDOM } = require("jsdom");
  const dom = new JSDOM("<!doctype html><html><body></body></html>");
  for (const key of ["window", "document", "Node", "NodeFilter", "HTMLElement", "Element", "DocumentFragment"]) globalThis[key] = dom.window[key];
  const { placeCanvasText, renderChunk, describeHtml, renderings } = await import(pathToFileURL(bundle).href);
  const shape = SHAPES[name]();
  const how = { markdown: shape.markdown };
  const before = renderChunk(shape.source, how);
  const after = shape.edit(before);
  // Warm up on another block of the same kind, then measure.
  placeCanvasText("warm up text", renderChunk("warm up text", how), renderChunk("warm up text", how).replace("up", "u"), how);
  globalThis.gc?.();
  const rssBefore = process.memoryUsage().rss;
  // Baseline: one rendering of the block, as the page shows it.
  let started = performance.now();
  describeHtml(renderChunk(`${shape.source} `, how));
  const oneRendering = performance.now() - started;
  renderings.count = 0;
  started = performance.now();
  const result = placeCanvasText(shape.source, before, after, how);
  const seconds = (performance.now() - started) / 1000;
  const peak = process.resourceUsage().maxRSS * 1024;
  const placed = !result.whole && result.refused.length === 0 && result.chunk !== shape.source;
  return { seconds, oneRendering: oneRendering / 1000, renderings: renderings.count, added: Math.max(0, peak - rssBefore), peak, placed, bytes: shape.source.length };
}

// ---- the run ----

const mib = (bytes) => (bytes / 1048576).toFixed(1);

if (process.argv[2] === "--shape") {
  const result = await runShape(process.argv[3], process.argv[4]);
  process.stdout.write(JSON.stringify(result));
} else {
  const esbuild = require("esbuild");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvo-placement-bench-"));
  const bundle = path.join(dir, "placement.mjs");
  await esbuild.build({
    entryPoints: [path.join(ui, "src/editor/placement.ts")],
    bundle: true,
    format: "esm",
    platform: "node",
    outfile: bundle,
    logLevel: "error",
  });
  let failed = false;
  console.log("| Shape | Size | Time | One rendering (baseline) | Ratio | Renderings | Peak added | Process peak | Outcome |");
  console.log("|---|---|---|---|---|---|---|---|---|");
  for (const name of Object.keys(SHAPES)) {
    const child = spawnSync(process.execPath, ["--expose-gc", fileURLToPath(import.meta.url), "--shape", name, bundle], { encoding: "utf8" });
    if (child.status !== 0) {
      console.log(`| ${name} | | | | | | | | failed: ${child.stderr.trim().split("\n").pop()} |`);
      failed = true;
      continue;
    }
    const r = JSON.parse(child.stdout);
    const met = r.placed && r.renderings <= 20 && r.added < 128 * 1048576;
    console.log(
      `| ${name} | ${(r.bytes / 1024).toFixed(1)} KiB | ${r.seconds.toFixed(3)} s | ${r.oneRendering.toFixed(3)} s | ${(r.seconds / r.oneRendering).toFixed(1)} | ${r.renderings} | ${mib(r.added)} MiB | ${mib(r.peak)} MiB | ${r.placed ? "placed" : "refused"}${met ? "" : " (target missed)"} |`,
    );
  }
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}
