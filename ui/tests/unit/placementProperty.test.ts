// Typing at every caret position of real Markdown blocks: each edit the placement writes into
// the source must, rendered again, show exactly what the canvas shows; refusals stay rare.
import { CORPUS } from "./placementCorpus";
import { readmeBlocks, typeEverywhere } from "./placementTyping";

describe("typing at every caret position", () => {
  it.each([
    ["hand-written README shapes", () => CORPUS, 0.01],
    ["the README files of the locked packages", readmeBlocks, 0.01],
  ])("%s: every placed edit renders as typed; refusals stay rare", (name, corpus, bound) => {
    const started = performance.now();
    const tally = typeEverywhere(corpus());
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    console.log(`${name}: ${tally.tried} edits tried, ${tally.placed} placed, ${tally.refused} refused (${((100 * tally.refused) / tally.tried).toFixed(2)} %), ${tally.wrong.length} wrong, ${seconds} s`);
    expect(tally.wrong).toEqual([]);
    expect(tally.refused / tally.tried).toBeLessThan(bound);
  });
});
