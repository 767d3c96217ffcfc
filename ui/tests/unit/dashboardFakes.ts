// The dashboard's commands answered as for a signed-in user with a folder, for view tests.
import { installBridge, type FakeHandlers } from "./fakes";

export const syncStatus = (over: Record<string, unknown> = {}) => ({
  is_syncing: false,
  is_watching: false,
  pending_files: 0,
  synced_files: 3,
  refused_files: 0,
  last_sync: null,
  folder_path: "/home/ada/sites/blog",
  ...over,
});

export function dashboardBridge(over: FakeHandlers = {}) {
  return installBridge({
    get_show_debug_logs: () => true,
    "path.home_dir": () => "/home/ada",
    get_sync_status: () => syncStatus(),
    get_subdomain: () => "blog",
    get_custom_domain: () => null,
    check_auth: () => ({ email: "ada@site.example", user_id: "u1" }),
    ...over,
  });
}
