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

const OPENABLE = /^(https?:\/\/|mailto:|tel:)/;

// Links meant for a new browsing context (target "_blank") go to the default browser and never
// navigate the window; every other link behaves as usual.
export function openExternalLinks(doc: Document = document): () => void {
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || !(e.target instanceof Element)) return;
    const link = e.target.closest("a");
    if (!link || link.target !== "_blank") return;
    const href = link.href;
    if (!href || !OPENABLE.test(href)) return;
    e.preventDefault();
    openUrl(href).catch((err: unknown) => console.error("Failed to open link:", err));
  };
  doc.addEventListener("click", onClick);
  return () => doc.removeEventListener("click", onClick);
}
