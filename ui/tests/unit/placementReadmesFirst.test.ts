// The placement's property test (see placementProperty.test.ts) over blocks of the README files
// of the locked packages: a fixed sample, or every block with KELVO_PLACEMENT_FULL=1. This file
// has the first half; placementReadmes.test.ts the second, so the two run side by side.
import { readmeTyping } from "./placementTyping";

readmeTyping("first half", 0);
