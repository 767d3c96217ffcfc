// Client of the native command bridge. The native handler is out of the page's reach: a relay
// in a script world of its own, in the top frame only, takes a "kelvo-call" event whose detail
// is the JSON text {"id", "message"} (message: {"cmd", "args"} as JSON text), accepts it by
// cancelling the event, and answers with a "kelvo-reply" event whose detail is the JSON text
// {"id", "reply"} (reply: {"ok": true, "value"} or {"ok": false, "error"}) or {"id", "error"}.
// A failure rejects with the plain error text (a string), the way the views show it.
// The name is typed against the names the native side serves (generated from its tables), so
// a misspelt or unserved name fails to compile.
import type { BridgeName } from "./bridgeNames";

type Reply = { ok: true; value: unknown } | { ok: false; error: string };

function isReply(v: unknown): v is Reply {
  if (typeof v !== "object" || v === null || !("ok" in v)) return false;
  const r = v as Record<string, unknown>;
  return r.ok === true ? "value" in r : r.ok === false && typeof r.error === "string";
}

interface RelayAnswer {
  id: number;
  reply?: unknown;
  error?: unknown;
}

const pending = new Map<number, (answer: RelayAnswer) => void>();
let nextId = 1;
let listening = false;

function onRelayAnswer(e: Event) {
  const detail = (e as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return;
  let answer: RelayAnswer;
  try {
    answer = JSON.parse(detail) as RelayAnswer;
  } catch {
    return;
  }
  const settle = answer && pending.get(answer.id);
  if (!settle) return;
  pending.delete(answer.id);
  settle(answer);
}

function post(message: string): Promise<RelayAnswer> {
  if (!listening) {
    window.addEventListener("kelvo-reply", onRelayAnswer);
    listening = true;
  }
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, resolve);
    const call = new CustomEvent("kelvo-call", { detail: JSON.stringify({ id, message }), cancelable: true });
    // The relay cancels what it takes; an event nobody took will never be answered.
    if (window.dispatchEvent(call)) {
      pending.delete(id);
      reject("Native bridge unavailable");
    }
  });
}

export async function invoke<T>(name: BridgeName, args: Record<string, unknown> = {}): Promise<T> {
  const answer = await post(JSON.stringify({ cmd: name, args }));
  if (answer.error !== undefined) throw String(answer.error);
  let reply: unknown;
  try {
    reply = typeof answer.reply === "string" ? JSON.parse(answer.reply) : answer.reply;
  } catch {
    throw `Invalid reply to ${name}`;
  }
  if (!isReply(reply)) throw `Invalid reply to ${name}`;
  if (!reply.ok) throw reply.error;
  return reply.value as T;
}

export interface KelvoEventDetail {
  event: string;
  payload: unknown;
}

// Native events arrive as the DOM event "kelvo-event"; returns the function that stops listening.
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const onEvent = (e: Event) => {
    const detail = (e as CustomEvent<KelvoEventDetail>).detail;
    if (detail && detail.event === event) handler(detail.payload);
  };
  window.addEventListener("kelvo-event", onEvent);
  return () => window.removeEventListener("kelvo-event", onEvent);
}
