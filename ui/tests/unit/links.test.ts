import { openExternalLinks } from "../../src/lib/platform";
import { installBridge } from "./fakes";

describe("links to a new browsing context", () => {
  let stop: () => void = () => {};
  afterEach(() => {
    stop();
    document.body.innerHTML = "";
  });

  it.each([
    ["an https link with target _blank", "https://blog.kelvo.example/", "_blank", ["https://blog.kelvo.example/"]],
    ["a mailto link with target _blank", "mailto:ada@site.example", "_blank", ["mailto:ada@site.example"]],
    ["an https link without the target", "https://blog.kelvo.example/", "", []],
    ["a script address", "javascript:alert(1)", "_blank", []],
    ["a file address", "file:///etc/passwd", "_blank", []],
  ])("%s", async (_name, href, target, opened) => {
    const bridge = installBridge({ "opener.open_url": () => null });
    stop = openExternalLinks();
    document.body.innerHTML = `<a href="${href}" target="${target}"><span>site</span></a>`;
    // Notes whether the handler cancelled the navigation, then cancels it anyway: jsdom cannot navigate.
    let cancelled: boolean | null = null;
    const last = (e: Event) => {
      cancelled = e.defaultPrevented;
      e.preventDefault();
    };
    window.addEventListener("click", last);
    document.querySelector("span")?.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    window.removeEventListener("click", last);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls.map((c) => c.args.url)).toEqual(opened);
    expect(cancelled).toBe(opened.length > 0);
  });
});
