import { errorMessage, isAuthError } from "../../src/lib/errors";

describe("isAuthError", () => {
  it.each([
    ["Not authenticated", true],
    ["Session expired", true],
    ["Server error: Session expired. Please run `kelvo login` again.", true],
    ["Server error: Invalid REFRESH TOKEN", true],
    ["NOT AUTHENTICATED", true],
    ["Server error: 401 Unauthorized", true],
    ["Server error: 403 Forbidden", true],
    ["Server error: build 24010 failed", true],
    ["Network error: connection refused", false],
    ["Server error: 500 Internal Server Error", false],
    ["", false],
  ])("%j -> %s", (text, expected) => {
    expect(isAuthError(text)).toBe(expected);
  });

  it("reads an error object through its string form", () => {
    expect(isAuthError(new Error("Not authenticated"))).toBe(true);
  });
});

describe("errorMessage", () => {
  it.each([
    ["an error object gives its message", new Error("boom"), "boom"],
    ["a text stays itself", "Server error: x", "Server error: x"],
    ["anything else gives its string form", 42, "42"],
  ])("%s", (_name, error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });
});
