import { blockElements, restoredHtml } from "../editor/placement";

// One block element to put back: its number (blockElements order) and its whole new content.
export interface BlockRestore {
  block: number;
  html: string;
}

// restoredBlocks() - what the canvas puts back when the block elements numbered `blocks` of an
// element lose their typing: the element showed `beforeHtml` before it and shows `pageHtml` now.
// Only the outermost of those blocks are named, in page order, each with its content as the
// store keeps it (restoredHtml): a block inside another comes back within it, since putting
// the outer one back gives everything inside it new elements.
export function restoredBlocks(beforeHtml: string, pageHtml: string, blocks: readonly number[]): BlockRestore[] {
  const template = document.createElement("template");
  template.innerHTML = restoredHtml(beforeHtml, pageHtml, blocks);
  const restored = blockElements(template.content);
  const wanted = [...new Set(blocks)].filter((n) => restored[n] !== undefined).sort((a, b) => a - b);
  return wanted
    .filter((n) => !wanted.some((m) => m !== n && restored[m]!.contains(restored[n]!)))
    .map((n) => ({ block: n, html: restored[n]!.innerHTML }));
}
