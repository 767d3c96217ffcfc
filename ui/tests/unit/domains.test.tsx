import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DomainsView } from "../../src/views/domains/DomainsView";
import {
  checkCustomDomain,
  checkSubdomain,
  claimErrorText,
  filterSubdomainInput,
  normalizeCustomDomain,
} from "../../src/views/domains/rules";
import { deferred, installBridge, type FakeHandler } from "./fakes";

describe("subdomain field filtering", () => {
  it.each([
    ["upper case arrives lower-cased", "MySite", "mysite"],
    ["spaces and punctuation never appear", " my site!_.com ", "mysitecom"],
    ["hyphens and digits stay", "a-1-b", "a-1-b"],
    ["letters outside a to z are dropped", "café", "caf"],
  ])("%s", (_name, typed, kept) => {
    expect(filterSubdomainInput(typed)).toBe(kept);
  });
});

describe("subdomain rules", () => {
  it.each([
    ["empty", "   ", { error: "Please enter a subdomain" }],
    ["2 characters", "ab", { error: "Subdomain must be at least 3 characters" }],
    ["33 characters", "a".repeat(33), { error: "Subdomain must be 32 characters or less" }],
    ["32 characters", "a".repeat(32), { value: "a".repeat(32) }],
    ["leading hyphen", "-abc", { error: "Subdomain can only contain lowercase letters, numbers, and hyphens (not at start/end)" }],
    ["trailing hyphen", "abc-", { error: "Subdomain can only contain lowercase letters, numbers, and hyphens (not at start/end)" }],
    ["a-b passes", "a-b", { value: "a-b" }],
    ["trimmed and lower-cased", "  MySite ", { value: "mysite" }],
  ])("%s", (_name, input, expected) => {
    expect(checkSubdomain(input)).toEqual(expected);
  });
});

describe("custom domain normalisation", () => {
  it.each([
    ["a full address gives its lower-case host", "HTTPS://WWW.Example.COM:8443/path?q=1", "www.example.com"],
    ["inner whitespace removed", " www. example .com ", "www.example.com"],
    ["one trailing dot removed", "example.com.", "example.com"],
    ["only one of two trailing dots", "example.com..", "example.com."],
    ["a wildcard stays", "*.Example.com.", "*.example.com."],
    ["an address that does not parse stays", "http://exa[mple.com", "http://exa[mple.com"],
    ["empty", "   ", ""],
  ])("%s", (_name, input, normalised) => {
    expect(normalizeCustomDomain(input)).toBe(normalised);
  });
});

describe("custom domain rules", () => {
  it.each([
    ["empty", "", { error: "Please enter a custom domain" }],
    ["wildcard, even when the rest is valid", "*.example.com", { error: "Wildcard domains are not supported" }],
    ["the site domain itself", "kelvo.example", { error: "Custom domains cannot be on kelvo.example" }],
    ["a name on the site domain", "blog.kelvo.example", { error: "Custom domains cannot be on kelvo.example" }],
    ["a name merely ending in the same letters", "mykelvo.example", { value: "mykelvo.example" }],
    ["a single label", "localhost", { error: "Custom domain must be a valid hostname (e.g., www.example.com)" }],
    ["two trailing dots", "example.com..", { error: "Custom domain must be a valid hostname (e.g., www.example.com)" }],
    ["a label of 64 characters", `${"a".repeat(64)}.com`, { error: "Custom domain must be a valid hostname (e.g., www.example.com)" }],
    ["digit labels pass", "123.456", { value: "123.456" }],
    ["a full address is sent as its host", "https://WWW.Example.com/about", { value: "www.example.com" }],
  ])("%s", (_name, input, expected) => {
    expect(checkCustomDomain(input)).toEqual(expected);
  });
});

describe("claim error text", () => {
  it.each([
    ["Server error: Subdomain already taken", "taken"],
    ["Server error: Domain exists", "taken"],
    ["Server error: Already Taken", "Could not connect the domain: Already Taken."],
    [
      'Server error: Request failed: 409 Conflict - {"success":false,"error":"Domain is already connected to another account"}',
      "Could not connect the domain: Domain is already connected to another account.",
    ],
    ["Not authenticated", "Could not connect the domain: your session has ended. Sign in again."],
  ])("%j", (native, shown) => {
    expect(claimErrorText(native, "taken", "connect-domain")).toBe(shown);
  });
});

function domainsBridge(over: Record<string, FakeHandler> = {}) {
  return installBridge({ get_subdomain: () => null, get_custom_domain: () => null, ...over });
}

function renderDomains() {
  const onAuthError = vi.fn();
  render(<DomainsView onAuthError={onAuthError} />);
  return { onAuthError };
}

describe("DomainsView", () => {
  it("loads the claimed names into the forms", async () => {
    domainsBridge({
      get_subdomain: () => "blog",
      get_custom_domain: () => ({ domain: "www.ada.example", status: "active", url: null, cname_target: "sites.kelvo.example" }),
    });
    renderDomains();
    expect(await screen.findByLabelText("Subdomain")).toHaveValue("blog");
    expect(screen.getByLabelText("Custom domain")).toHaveValue("www.ada.example");
    expect(screen.getAllByRole("button", { name: "Change" })).toHaveLength(2);
    const visits = screen.getAllByRole("link", { name: "Visit" }).map((a) => a.getAttribute("href"));
    expect(visits).toEqual(["https://blog.kelvo.example", "https://www.ada.example"]);
    expect(screen.getByText("sites.kelvo.example")).toBeInTheDocument();
    expect(screen.getByText("active")).toBeInTheDocument();
  });

  it("falls back to empty forms after a failed load and hands the error on", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    domainsBridge({ get_custom_domain: () => { throw "Not authenticated"; }, get_subdomain: () => "blog" });
    const { onAuthError } = renderDomains();
    expect(await screen.findByRole("button", { name: "Claim" })).toBeDisabled();
    expect(screen.getByLabelText("Subdomain")).toHaveValue("");
    expect(screen.getByRole("button", { name: "Connect" })).toBeDisabled();
    expect(screen.getByText("cname.kelvo.example")).toBeInTheDocument();
    expect(onAuthError).toHaveBeenCalledWith("Not authenticated");
    expect(console.error).toHaveBeenCalledWith("Failed to fetch subdomain:", "Not authenticated");
  });

  it("filters keystrokes and claims the subdomain", async () => {
    const answer = deferred<unknown>();
    const bridge = domainsBridge({ claim_subdomain: () => answer.promise });
    renderDomains();
    const user = userEvent.setup();
    const field = await screen.findByLabelText("Subdomain");
    await user.type(field, "My Site!");
    expect(field).toHaveValue("mysite");
    await user.click(screen.getByRole("button", { name: "Claim" }));
    expect(field).toBeDisabled();
    answer.resolve({ subdomain: "mysite" });
    expect(await screen.findByRole("status")).toHaveTextContent("Successfully claimed mysite.kelvo.example");
    expect(bridge.calls.find((c) => c.cmd === "claim_subdomain")?.args).toEqual({ subdomain: "mysite" });
    expect(screen.getByRole("link", { name: "Visit" })).toHaveAttribute("href", "https://mysite.kelvo.example");
    // Nothing to change until the name differs from the claimed one.
    expect(screen.getByRole("button", { name: "Change" })).toBeDisabled();
    await user.type(field, "2");
    expect(screen.getByRole("button", { name: "Change" })).toBeEnabled();
  });

  it("refuses a short subdomain locally and clears the message on the next keystroke", async () => {
    const bridge = domainsBridge();
    renderDomains();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Subdomain"), "ab");
    await user.click(screen.getByRole("button", { name: "Claim" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Subdomain must be at least 3 characters");
    await user.type(screen.getByLabelText("Subdomain"), "c");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.names()).not.toContain("claim_subdomain");
  });

  it.each([
    ["a taken name", "Server error: 409 Conflict: subdomain exists", "This subdomain is already taken. Please try another."],
    ["an expired session", "Session expired", "Could not claim the subdomain: your session has ended. Sign in again."],
  ])("shows %s and hands the error on", async (_name, native, shown) => {
    domainsBridge({ claim_subdomain: () => { throw native; } });
    const { onAuthError } = renderDomains();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Subdomain"), "blog");
    await user.click(screen.getByRole("button", { name: "Claim" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(shown);
    expect(onAuthError).toHaveBeenCalledWith(native);
  });

  it("connects the host of a typed address", async () => {
    const bridge = domainsBridge({
      claim_custom_domain: (args) => ({ domain: args.domain, status: "pending", url: null, cname_target: null }),
    });
    renderDomains();
    const user = userEvent.setup();
    const field = await screen.findByLabelText("Custom domain");
    await user.click(field);
    await user.paste("HTTPS://WWW.Ada.Example/about");
    expect(field).toHaveValue("https://www.ada.example/about");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByRole("status")).toHaveTextContent("Successfully connected www.ada.example");
    expect(bridge.calls.find((c) => c.cmd === "claim_custom_domain")?.args).toEqual({ domain: "www.ada.example" });
    // The field holds the connected host, not the typed address, and "pending" is explained.
    expect(field).toHaveValue("www.ada.example");
    expect(screen.getByRole("button", { name: "Change" })).toBeDisabled();
    expect(screen.getByText("pending")).toBeInTheDocument();
    expect(screen.getByText(/Waiting for your DNS record\. Add the CNAME record above/)).toBeInTheDocument();
    expect(screen.getByText("cname.kelvo.example")).toBeInTheDocument();
  });

  it("says the domain was submitted when the answer names none", async () => {
    domainsBridge({ claim_custom_domain: () => ({ domain: null, status: null, url: null, cname_target: null }) });
    renderDomains();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Custom domain"), "www.ada.example");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByRole("status")).toHaveTextContent("Custom domain submitted");
  });

  it("refuses a wildcard locally", async () => {
    const bridge = domainsBridge();
    renderDomains();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Custom domain"), "*.ada.example");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Wildcard domains are not supported");
    expect(bridge.names()).not.toContain("claim_custom_domain");
  });

  it("shows the taken text for a refused domain", async () => {
    domainsBridge({ claim_custom_domain: () => { throw "Server error: domain already taken"; } });
    const { onAuthError } = renderDomains();
    const user = userEvent.setup();
    await user.type(await screen.findByLabelText("Custom domain"), "www.ada.example");
    await user.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("This domain is already taken. Please try another."));
    expect(onAuthError).toHaveBeenCalledWith("Server error: domain already taken");
  });
});
