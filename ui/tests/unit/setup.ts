import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { removeRelay, setSystemDark } from "./fakes";

// Answers of the fake bridge arrive within milliseconds; the margin is for a loaded two-core
// machine (and stays below the test time limit).
configure({ asyncUtilTimeout: 15000 });

// jsdom lays nothing out, so no element ever changes its size: an observer that never reports.
if (typeof globalThis.ResizeObserver === "undefined") {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

beforeEach(() => {
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  setSystemDark(false);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  removeRelay();
});
