// The one way the interface asks the self-update facility for a newer release.
import { invoke } from "./bridge";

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
