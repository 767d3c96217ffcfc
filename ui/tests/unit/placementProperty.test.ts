// Typing at caret positions of Markdown blocks as a browser types into the canvas: each edit the
// placement writes into the source must, rendered again, show exactly what the canvas shows;
// refusals stay rare. The blocks of the packages' README files are in placementReadmes.test.ts,
// in two halves that run side by side with this file.
import { CORPUS } from "./placementCorpus";
import { typeEverywhere } from "./placementTyping";

describe("typing at every caret position", () => {
  it("hand-written README shapes: every placed edit renders as typed; refusals stay rare", () => {
    const name = "hand-written README shapes";
    const started = performance.now();
    const tally = typeEverywhere(CORPUS, 10);
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    console.log(`${name}: ${tally.tried} edits tried, ${tally.placed} placed, ${tally.refused} refused (${((100 * tally.refused) / tally.tried).toFixed(2)} %), ${tally.wrongCount} wrong, ${seconds} s`);
    expect(tally.wrong).toEqual([]);
    expect(tally.tried).toBeGreaterThan(3000);
    expect(tally.refused / tally.tried).toBeLessThan(0.01);
  });
});
