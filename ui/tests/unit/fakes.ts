// A fake of the native bridge speaking the real wire format, and a controllable
// colour-scheme preference.
import { act } from "@testing-library/react";
import { COMMAND_NAMES, OPERATION_NAMES, type BridgeName } from "../../src/lib/bridgeNames";

export type FakeHandler = (args: Record<string, unknown>) => unknown;
export type FakeHandlers = Partial<Record<BridgeName, FakeHandler>>;

const SERVED: ReadonlySet<string> = new Set<string>([...COMMAND_NAMES, ...OPERATION_NAMES]);

// What the native side answers a name it does not serve: an operation ("x.y") is refused by
// the permission check, any other name is an unknown command.
export function refusalOf(name: string): string | null {
  if (SERVED.has(name)) return null;
  return name.includes(".") ? `Command ${name} not allowed by ACL` : `Command ${name} not found`;
}

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeBridge {
  calls: BridgeCall[];
  handlers: FakeHandlers;
  // Names of the commands called so far, in order.
  names(): string[];
}

let relay: ((e: Event) => void) | null = null;

// Stands in for the native side's relay: takes each "kelvo-call" event, hands its message
// text to `post` and answers with a "kelvo-reply" event, as the real one does.
export function installRelay(post: (message: string) => Promise<unknown>) {
  removeRelay();
  relay = (e: Event) => {
    const { id, message } = JSON.parse((e as CustomEvent<string>).detail) as { id: number; message: string };
    e.preventDefault();
    const answer = (body: object) =>
      window.dispatchEvent(new CustomEvent("kelvo-reply", { detail: JSON.stringify({ id, ...body }) }));
    post(message).then(
      (reply) => answer({ reply: String(reply) }),
      (error: unknown) => answer({ error: error instanceof Error ? error.message : String(error) }),
    );
  };
  window.addEventListener("kelvo-call", relay);
}

export function removeRelay() {
  if (relay) window.removeEventListener("kelvo-call", relay);
  relay = null;
}

// A handler answers a value (or a promise of one); throwing a string rejects with that text.
// A name the native side does not serve gets its refusal, handler or not; a served name
// without a handler answers as unknown.
export function installBridge(handlers: FakeHandlers): FakeBridge {
  const unserved = Object.keys(handlers).filter((name) => refusalOf(name) !== null);
  if (unserved.length > 0) throw new Error(`fake handlers for names the native side does not serve: ${unserved.join(", ")}`);
  const bridge: FakeBridge = {
    calls: [],
    handlers: { ...handlers },
    names: () => bridge.calls.map((c) => c.cmd),
  };
  installRelay(async (text: string) => {
    const { cmd, args } = JSON.parse(text) as BridgeCall;
    bridge.calls.push({ cmd, args });
    const refusal = refusalOf(cmd);
    if (refusal !== null) return JSON.stringify({ ok: false, error: refusal });
    const handler = bridge.handlers[cmd as BridgeName];
    if (!handler) return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
    try {
      const value = await handler(args);
      return JSON.stringify({ ok: true, value: value ?? null });
    } catch (e) {
      return JSON.stringify({ ok: false, error: String(e) });
    }
  });
  return bridge;
}

// A promise the test settles by hand.
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function sendEvent(event: string, payload: unknown = null) {
  act(() => {
    window.dispatchEvent(new CustomEvent("kelvo-event", { detail: { event, payload } }));
  });
}

let dark = false;
const listeners = new Set<(e: MediaQueryListEvent) => void>();

export function setSystemDark(value: boolean) {
  dark = value;
  listeners.forEach((l) => l({ matches: value } as MediaQueryListEvent));
}

window.matchMedia = (query: string) =>
  ({
    get matches() {
      return query === "(prefers-color-scheme: dark)" && dark;
    },
    media: query,
    onchange: null,
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
    addListener: () => {},
    removeListener: () => {},
    dispatchEvent: () => false,
  }) as unknown as MediaQueryList;
