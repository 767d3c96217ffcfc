import { restoredBlocks } from "../../src/canvas/restoredBlocks";
import { markdownToHtml } from "../../src/editor/markdown";

// Blocks: ul 0, li 1 "Park here", li 2 "Bikes go in the yard", ul 3, li 4 "Locks are free", li 5 "Ask".
const LIST = markdownToHtml("- Park here\n- Bikes go in the yard\n  - Locks are free\n- Ask");
// Blocks: ul 0, li 1, p 2 "Park here", blockquote 3, p 4 "Locks are free".
const QUOTED = markdownToHtml("- Park here\n\n  > Locks are free");

const typed = (html: string, ...changes: [string, string][]) =>
  changes.reduce((out, [from, to]) => {
    if (!out.includes(from)) throw new Error(`${from} not in ${out}`);
    return out.replace(from, to);
  }, html);

const BOTH_BROKEN = typed(LIST, ["yard", "yard<br>by the gate"], ["Locks are", "Locks<br>are"]);
const ITEM_BROKEN_NESTED_PLACED = typed(LIST, ["yard", "yard<br>by the gate"], ["free", "free always"]);

describe("restoredBlocks: every refused block comes back, whatever the order and nesting", () => {
  it.each([
    ["an item and its nested item, outer first", LIST, BOTH_BROKEN, [2, 4],
      [{ block: 2, html: "Bikes go in the yard\n<ul>\n<li>Locks are free</li>\n</ul>\n" }]],
    ["an item and its nested item, inner first", LIST, BOTH_BROKEN, [4, 2],
      [{ block: 2, html: "Bikes go in the yard\n<ul>\n<li>Locks are free</li>\n</ul>\n" }]],
    ["the nested item alone, the item's own typing kept", LIST, typed(LIST, ["yard", "yard, left"], ["Locks are", "Locks<br>are"]), [4],
      [{ block: 4, html: "Locks are free" }]],
    ["the item alone, the nested item's placed typing kept", LIST, ITEM_BROKEN_NESTED_PLACED, [2],
      [{ block: 2, html: "Bikes go in the yard\n<ul>\n<li>Locks are free always</li>\n</ul>\n" }]],
    ["two sibling items, each on its own", LIST, typed(LIST, ["Park", "Park<br>"], ["Ask", "Ask<br>x"]), [5, 1],
      [{ block: 1, html: "Park here" }, { block: 5, html: "Ask" }]],
    ["a paragraph in a quote in an item, with the item's own paragraph", QUOTED,
      typed(QUOTED, ["Park here", "Park<br>here"], ["Locks are", "Locks<br>are"]), [4, 2],
      [{ block: 2, html: "Park here" }, { block: 4, html: "Locks are free" }]],
    ["an item whose quote is refused two levels down, its own paragraph's typing kept", QUOTED,
      typed(QUOTED, ["Park here", "Park here now"], ["Locks are", "Locks<br>are"]), [1, 4],
      [{ block: 1, html: "\n<p>Park here now</p>\n<blockquote>\n<p>Locks are free</p>\n</blockquote>\n" }]],
    ["a block named twice", LIST, BOTH_BROKEN, [4, 4], [{ block: 4, html: "Locks are free" }]],
    ["a number the element has no block for", LIST, BOTH_BROKEN, [9], []],
  ])("%s", (_name, before, page, blocks, want) => {
    expect(restoredBlocks(before, page, blocks)).toEqual(want);
  });
});
