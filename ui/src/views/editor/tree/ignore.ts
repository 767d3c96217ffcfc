// The project structure's hidden-file rules as the tree applies them.
import type { ProjectStructureInfo } from "../../../lib/commands";

export function structureKey(path: string): string {
  return path.startsWith("/") ? path : `/${path}`;
}

const GLOBSTAR = "\u0000";

function globToRegExp(pattern: string): RegExp {
  const source = pattern
    .replace(/[.+^${}()|[\]\\]/g, "\\$&")
    .replaceAll("**", GLOBSTAR)
    .replaceAll("*", "[^/]*")
    .replaceAll(GLOBSTAR, ".*")
    .replaceAll("?", ".");
  return new RegExp(`^${source}$`, "su");
}

export function matchesIgnorePattern(path: string, pattern: string): boolean {
  const subject = path.startsWith("/") ? path.slice(1) : path;
  return globToRegExp(pattern).test(subject);
}

export function isIgnoredIn(structure: ProjectStructureInfo | null, path: string): boolean {
  if (!structure) return false;
  const key = structureKey(path);
  if (structure.files[key]?.ignore === true) return true;
  return structure.ignorePatterns.some((p) => matchesIgnorePattern(key, p));
}
