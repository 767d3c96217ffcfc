// Typing at caret positions of Markdown blocks as a browser types into the canvas: each edit the
// placement writes into the source must, rendered again, show exactly what the canvas shows,
// with a plain space where a space was typed; refusals stay rare. The blocks of the packages'
// README files are in placementReadmes*.test.ts. Each block is in a file whose link reference
// and footnote definitions (before and after it) name some of the bracketed words typed. A
// fixed sample of carets and typings runs here; KELVO_PLACEMENT_FULL=1 types everything at
// every caret (minutes).
import { CORPUS } from "./placementCorpus";
import { addTally, batches, DEFINITIONS_AROUND, emptyTally, FULL, typeEverywhere } from "./placementTyping";

describe("typing at caret positions of hand-written README shapes", () => {
  const total = emptyTally();
  const started = performance.now();
  it.each(batches(CORPUS, FULL ? 48 : 6).map((blocks, i) => [i + 1, blocks] as const))(
    "batch %i: every placed edit shows exactly what was typed",
    (_n, blocks) => {
      const tally = FULL ? typeEverywhere(blocks, 1000, undefined, 1, DEFINITIONS_AROUND) : typeEverywhere(blocks, 5, undefined, 6, DEFINITIONS_AROUND);
      addTally(total, tally);
      expect(tally.wrong).toEqual([]);
    },
  );
  it("refusals stay rare", () => {
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    console.log(`hand-written README shapes: ${total.tried} edits tried, ${total.placed} placed, ${total.refused} refused (${((100 * total.refused) / total.tried).toFixed(2)} %), ${total.wrongCount} wrong, ${seconds} s`);
    expect(total.tried).toBeGreaterThan(FULL ? 10000 : 500);
    expect(total.refused / total.tried).toBeLessThan(0.01);
  });
});
