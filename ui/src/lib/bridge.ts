// Client of the native command bridge. The page posts {"cmd", "args"} as JSON text to the
// `kelvo` script message handler; the reply is {"ok": true, "value"} or {"ok": false, "error"}.
// A failure rejects with the plain error text (a string), the way the views show it.

interface KelvoHandler {
  postMessage(text: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kelvo?: KelvoHandler } };
  }
}

type Reply = { ok: true; value: unknown } | { ok: false; error: string };

function isReply(v: unknown): v is Reply {
  if (typeof v !== "object" || v === null || !("ok" in v)) return false;
  const r = v as Record<string, unknown>;
  return r.ok === true ? "value" in r : r.ok === false && typeof r.error === "string";
}

export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.kelvo;
  if (!handler) throw "Native bridge unavailable";
  let text: unknown;
  try {
    text = await handler.postMessage(JSON.stringify({ cmd: name, args }));
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
  let reply: unknown;
  try {
    reply = typeof text === "string" ? JSON.parse(text) : text;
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
