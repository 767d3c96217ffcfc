// The one way the interface asks the self-update facility for a newer release.
import { invoke } from "./bridge";
import { statusOf } from "./userMessages";

interface UpdateManifest {
  version: string;
  notes?: string | null;
  pub_date?: string | null;
}

export type UpdateInfo =
  | { available: false }
  | { available: true; version: string; notes?: string; download: () => Promise<void> };

export async function checkForUpdate(): Promise<UpdateInfo> {
  const update = await invoke<UpdateManifest | null>("updater.check");
  if (!update) return { available: false };
  return {
    available: true,
    version: update.version,
    ...(update.notes ? { notes: update.notes } : {}),
    download: async () => {
      await invoke<null>("updater.download_and_install");
    },
  };
}

// Ends the install in flight, if any: its download rejects, and the next install is accepted.
export async function cancelUpdate(): Promise<void> {
  await invoke<null>("updater.cancel");
}

// The text of a failed check as the views show it: the bridge rejects with plain texts.
export function failureText(e: unknown): string {
  return typeof e === "string" ? e : String(e);
}

// A release address answering 404 has nothing to offer: the views count it as no update.
export function meansNoRelease(text: string): boolean {
  return statusOf(text) === 404;
}
