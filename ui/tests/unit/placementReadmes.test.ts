// The placement's property test (see placementProperty.test.ts) over blocks of the README files
// of the locked packages, second half; placementReadmesFirst.test.ts has the first.
import { readmeTyping } from "./placementTyping";

readmeTyping("second half", 1);
