// The framework facilities the interface uses besides the commands.
import { invoke } from "./bridge";

// The folder picker; answers the chosen path, or null when the user cancels.
export const pickFolder = (title: string) =>
  invoke<string | null>("dialog.open", { directory: true, multiple: false, title });

// Opens an address in the default browser.
export const openUrl = (url: string) => invoke<null>("opener.open_url", { url });

export const appVersion = () => invoke<string>("app.version");

// The user's home folder, asked once per page life.
let home: Promise<string> | null = null;
export function homeDir(): Promise<string> {
  home ??= invoke<string>("path.home_dir").catch((e: unknown) => {
    home = null;
    throw e;
  });
  return home;
}
