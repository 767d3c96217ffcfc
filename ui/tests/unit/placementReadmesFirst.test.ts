// The placement's property test (see placementProperty.test.ts) over the first half of the
// README blocks; placementReadmes.test.ts has the second.
import { readmeBlocks, typeEverywhere } from "./placementTyping";

it("typing at every caret position of the README files of the locked packages, first half: every placed edit renders as typed; refusals stay rare", () => {
  const started = performance.now();
  const tally = typeEverywhere(readmeBlocks(0), 3);
  const seconds = ((performance.now() - started) / 1000).toFixed(1);
  console.log(`README files, first half: ${tally.tried} edits tried, ${tally.placed} placed, ${tally.refused} refused (${((100 * tally.refused) / tally.tried).toFixed(2)} %), ${tally.wrongCount} wrong, ${seconds} s`);
  expect(tally.wrong).toEqual([]);
  expect(tally.tried).toBeGreaterThan(3000);
  expect(tally.refused / tally.tried).toBeLessThan(0.01);
});
