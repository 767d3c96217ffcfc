import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// The page `npm run dev` serves to a development session: hot reload needs the dev server's
// websocket and React's inline refresh script, and the policy allows exactly those; the
// built page keeps index.html's policy as written.
const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const source = fs.readFileSync(path.join(UI, "index.html"), "utf8");

function policy(html: string): Map<string, string> {
  const content = /http-equiv="Content-Security-Policy"\s+content="([^"]*)"/.exec(html)?.[1];
  if (content === undefined) throw new Error("no Content-Security-Policy in the page");
  return new Map(
    content.split(";").map((d) => {
      const [name, ...values] = d.trim().split(/\s+/);
      return [name, values.join(" ")] as [string, string];
    }),
  );
}

function inlineScriptHashes(html: string): string[] {
  return [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map(
    (m) => `'sha256-${createHash("sha256").update(m[1] ?? "").digest("base64")}'`,
  );
}

test("the served page allows the dev server's websocket and its inline scripts, nothing more", () => {
  // Vite's own process, as `npm run dev` runs it: its bundler cannot load in this test's DOM.
  const served = execFileSync(
    process.execPath,
    [
      "--input-type=module",
      "--eval",
      `import { createServer } from "vite";
       import fs from "node:fs";
       const server = await createServer({ logLevel: "silent", server: { middlewareMode: true, ws: false } });
       process.stdout.write(await server.transformIndexHtml("/", fs.readFileSync("index.html", "utf8")));
       await server.close();`,
    ],
    { cwd: UI, encoding: "utf8" },
  );
  const built = policy(source);
  const dev = policy(served);
  const scripts = inlineScriptHashes(served);
  expect(scripts.length).toBeGreaterThan(0);
  expect(dev.get("script-src")).toBe([built.get("script-src"), ...scripts].join(" "));
  expect(dev.get("connect-src")).toBe(`'self' ws://localhost:5173 https: http:`);
  for (const [name, value] of built) {
    if (name === "script-src" || name === "connect-src") continue;
    expect([name, dev.get(name)]).toEqual([name, value]);
  }
  expect([...dev.keys()]).toEqual([...built.keys()]);
});

test("the page as written allows no inline script and no websocket", () => {
  const built = policy(source);
  expect(built.get("script-src")).toBe("'self'");
  expect(built.get("connect-src")).not.toMatch(/ws:|wss:/);
});
