import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { AuthScreen } from "../../src/views/auth/AuthScreen";
import { localPasswordError, signInErrorText } from "../../src/views/auth/authErrors";
import { deferred, installBridge } from "./fakes";

describe("sign-in error texts", () => {
  it.each([
    ["Invalid credentials", "Invalid email or password"],
    ["Email already exists", "An account with this email already exists"],
    ["Weak password: too short", "Password is too weak. Use at least 8 characters with mixed case and numbers."],
    ["Network error: connection refused", "Unable to connect to server. Please check your connection."],
    // Anything else is a plain sentence, never the native text.
    ["Server error: 502 Bad Gateway", "Could not sign in: the service has a problem right now. Try again in a few minutes."],
    [
      'Server error: 503 Service Unavailable: {"success":false,"error":"Maintenance until noon"}',
      "Could not sign in: Maintenance until noon.",
    ],
    ["Server error: Account locked", "Could not sign in: Account locked."],
    // The marker test is case-sensitive; the sentence still says what happened.
    ["network error", "Could not sign in: Kelvo cannot reach the service. Check your internet connection and try again."],
  ])("%j -> %j", (native, shown) => {
    expect(signInErrorText(native)).toBe(shown);
  });

  it("reads an error object's message", () => {
    expect(signInErrorText(new Error("Invalid credentials"))).toBe("Invalid email or password");
  });
});

describe("local password checks", () => {
  it.each([
    ["signup, differing 5-character passwords: mismatch first", "signup", "abcde", "abcdf", "Passwords do not match"],
    ["login, 7 characters", "login", "abcdefg", "", "Password must be at least 8 characters"],
    ["signup, equal 7 characters", "signup", "abcdefg", "abcdefg", "Password must be at least 8 characters"],
    ["login, 8 characters", "login", "abcdefgh", "", null],
    ["signup, equal 8 characters", "signup", "abcdefgh", "abcdefgh", null],
  ] as const)("%s", (_name, mode, password, confirmation, expected) => {
    expect(localPasswordError(mode, password, confirmation)).toBe(expected);
  });
});

async function fillAndSubmit(email: string, password: string, confirmation?: string) {
  const user = userEvent.setup();
  const fill = async (label: string, text: string) => {
    await user.click(screen.getByLabelText(label));
    await user.paste(text);
  };
  await fill("Email", email);
  await fill("Password", password);
  if (confirmation !== undefined) await fill("Confirm Password", confirmation);
  await user.click(screen.getByRole("button", { name: /Sign In|Create Account/ }));
  return user;
}

describe("AuthScreen", () => {
  it("signs in with the address as typed and hands on the answered address", async () => {
    const bridge = installBridge({ login: () => ({ email: "ada@site.example", user_id: "u1" }) });
    const onAuthenticated = vi.fn();
    render(<AuthScreen onAuthenticated={onAuthenticated} />);
    expect(screen.getByText("Welcome back")).toBeInTheDocument();
    await fillAndSubmit("Ada@Site.example", "correct horse");
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalledWith("ada@site.example", "login"));
    expect(bridge.calls).toEqual([{ cmd: "login", args: { email: "Ada@Site.example", password: "correct horse" } }]);
  });

  it("says why the user must sign in when the session expired", () => {
    installBridge({});
    render(<AuthScreen onAuthenticated={vi.fn()} reason="Your session expired. Sign in again to continue." />);
    expect(screen.getByRole("status")).toHaveTextContent("Your session expired. Sign in again to continue.");
  });

  it("signs up and refuses a weak password with its own text", async () => {
    const bridge = installBridge({ signup: () => { throw "Weak password: needs a digit"; } });
    render(<AuthScreen onAuthenticated={vi.fn()} />);
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    expect(screen.getByText("Create an account")).toBeInTheDocument();
    await fillAndSubmit("ada@site.example", "abcdefgh", "abcdefgh");
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Password is too weak. Use at least 8 characters with mixed case and numbers.",
    );
    expect(bridge.names()).toEqual(["signup"]);
  });

  it("shows a short password locally and calls nothing", async () => {
    const bridge = installBridge({});
    render(<AuthScreen onAuthenticated={vi.fn()} />);
    await fillAndSubmit("ada@site.example", "1234567");
    expect(screen.getByRole("alert")).toHaveTextContent("Password must be at least 8 characters");
    expect(bridge.calls).toEqual([]);
  });

  it("leaves an empty or malformed address to the form's own validation", async () => {
    const bridge = installBridge({});
    render(<AuthScreen onAuthenticated={vi.fn()} />);
    await fillAndSubmit("not-an-address", "12345678");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.calls).toEqual([]);
  });

  it("shows a server error as one plain sentence and keeps the fields", async () => {
    installBridge({ login: () => { throw "Server error: 503 Service Unavailable"; } });
    render(<AuthScreen onAuthenticated={vi.fn()} />);
    await fillAndSubmit("ada@site.example", "correct horse");
    expect(await screen.findByRole("alert")).toHaveTextContent(
      /^Could not sign in: the service has a problem right now\. Try again in a few minutes\.$/,
    );
    expect(screen.getByLabelText("Email")).toHaveValue("ada@site.example");
    expect(screen.getByLabelText("Password")).toHaveValue("correct horse");
  });

  it("disables the form while the request runs", async () => {
    const answer = deferred<unknown>();
    installBridge({ login: () => answer.promise });
    render(<AuthScreen onAuthenticated={vi.fn()} />);
    await fillAndSubmit("ada@site.example", "correct horse");
    expect(screen.getByRole("button", { name: "Sign In" })).toBeDisabled();
    expect(screen.getByLabelText("Email")).toBeDisabled();
    expect(screen.getByRole("button", { name: "Sign up" })).toBeDisabled();
    answer.reject("Invalid credentials");
    expect(await screen.findByRole("alert")).toHaveTextContent("Invalid email or password");
    expect(screen.getByRole("button", { name: "Sign In" })).toBeEnabled();
  });

  it("switching modes empties the confirmation and the error, keeps the password", async () => {
    installBridge({});
    render(<AuthScreen onAuthenticated={vi.fn()} />);
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    await fillAndSubmit("ada@site.example", "abcde", "abcdf");
    expect(screen.getByRole("alert")).toHaveTextContent("Passwords do not match");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByLabelText("Confirm Password")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Sign up" }));
    expect(screen.getByLabelText("Confirm Password")).toHaveValue("");
    expect(screen.getByLabelText("Password")).toHaveValue("abcde");
  });
});
