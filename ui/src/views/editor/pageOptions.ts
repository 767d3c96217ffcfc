// Pages a link can point at: "/" for the Homepage and "/folder" for each folder with a page.
import type { FileInfo } from "../../lib/commands";

export interface PageOption {
  value: string;
  label: string;
}

const PAGE_FILES = ["_page.txt", "index.html", "index.md"];
const collator = new Intl.Collator();

export function pageOptions(files: readonly Pick<FileInfo, "path">[]): PageOption[] {
  const values = new Set<string>(["/"]);
  for (const { path } of files) {
    if (path.startsWith("_site/") || path.startsWith("_system/") || path.startsWith(".")) continue;
    const page = PAGE_FILES.find((name) => path === name || path.endsWith(`/${name}`));
    if (!page) continue;
    const folder = path === page ? "" : path.slice(0, -(page.length + 1));
    values.add(folder ? `/${folder}` : "/");
  }
  const others = [...values].filter((v) => v !== "/").sort(collator.compare);
  return ["/", ...others].map((value) => ({ value, label: value === "/" ? "Home" : value }));
}
