/*
 * Maps each command name the interface can call to a handler that passes a body function and its
 * argument keys to Call. The dispatcher looks the name up with find_command(), then calls the
 * entry's handler with a Call holding the state and the parsed arguments. The handlers are lambdas
 * without captures, since an entry stores a plain function pointer. Keys pair with the body's
 * parameters by position: a wrong count does not compile, but two swapped keys for string
 * parameters do, and each value then lands in the wrong one.
 */
#include "dispatch/command_table.h"

#include "commands/account.h"
#include "commands/builds.h"
#include "commands/components.h"
#include "commands/domains.h"
#include "commands/folder.h"
#include "commands/local_files.h"
#include "runs/manual_sync.h"
#include "commands/page_cache.h"
#include "commands/service_sources.h"
#include "commands/status.h"
#include "commands/structure.h"
#include "runs/watch.h"

namespace app_lib::dispatch {

namespace {

// Grouped by subject; a blank line between groups keeps edits of two groups apart.
const CommandEntry kTable[] = {
    // account
    {"login", [](Call& c) { return c.run(&commands::login, "email", "password"); }},
    {"signup", [](Call& c) { return c.run(&commands::signup, "email", "password"); }},
    {"logout", [](Call& c) { return c.run(&commands::logout); }},
    {"check_auth", [](Call& c) { return c.run(&commands::check_auth); }},
    {"get_access_token", [](Call& c) { return c.run(&commands::get_access_token); }},

    // status, file list and debug-log switch
    {"get_sync_status", [](Call& c) { return c.run(&commands::get_sync_status); }},
    {"get_manifest", [](Call& c) { return c.run(&commands::get_manifest); }},
    {"get_show_debug_logs", [](Call& c) { return c.run(&commands::get_show_debug_logs); }},
    {"set_show_debug_logs", [](Call& c) { return c.run(&commands::set_show_debug_logs, "show"); }},

    // folder
    {"select_folder", [](Call& c) { return c.run(&commands::select_folder, "path"); }},
    {"get_current_folder", [](Call& c) { return c.run(&commands::get_current_folder); }},
    {"reveal_folder", [](Call& c) { return c.run_without_state(&commands::reveal_folder, "path"); }},

    // watch run and manual sync: their bodies live with the runs
    {"start_watch", [](Call& c) { return c.run(&runs::start_watch); }},
    {"stop_watch", [](Call& c) { return c.run(&runs::stop_watch); }},
    {"trigger_sync", [](Call& c) { return c.run(&runs::trigger_sync); }},

    // project structure
    {"get_project_structure", [](Call& c) { return c.run(&commands::get_project_structure); }},
    {"set_global_instructions", [](Call& c) { return c.run(&commands::set_global_instructions, "instructions"); }},
    {"set_folder_instructions",
     [](Call& c) { return c.run(&commands::set_folder_instructions, "path", "instructions"); }},
    {"set_file_instructions", [](Call& c) { return c.run(&commands::set_file_instructions, "path", "instructions"); }},
    {"ignore_file", [](Call& c) { return c.run(&commands::ignore_file, "path"); }},
    {"unignore_file", [](Call& c) { return c.run(&commands::unignore_file, "path"); }},
    {"add_ignore_pattern", [](Call& c) { return c.run(&commands::add_ignore_pattern, "pattern"); }},
    {"remove_ignore_pattern", [](Call& c) { return c.run(&commands::remove_ignore_pattern, "pattern"); }},
    {"sync_project_structure", [](Call& c) { return c.run(&commands::sync_project_structure); }},

    // subdomain and custom domain
    {"get_subdomain", [](Call& c) { return c.run(&commands::get_subdomain); }},
    {"claim_subdomain", [](Call& c) { return c.run(&commands::claim_subdomain, "subdomain"); }},
    {"get_custom_domain", [](Call& c) { return c.run(&commands::get_custom_domain); }},
    {"claim_custom_domain", [](Call& c) { return c.run(&commands::claim_custom_domain, "domain"); }},

    // local source files
    {"read_local_source_file", [](Call& c) { return c.run(&commands::read_local_source_file, "path"); }},
    {"write_local_source_file", [](Call& c) { return c.run(&commands::write_local_source_file, "path", "content"); }},
    {"apply_local_reverse_map", [](Call& c) { return c.run(&commands::apply_local_reverse_map, "updates"); }},

    // build and publish
    {"trigger_build", [](Call& c) { return c.run(&commands::trigger_build); }},
    {"publish_site", [](Call& c) { return c.run(&commands::publish_site); }},
    {"force_rebuild", [](Call& c) { return c.run(&commands::force_rebuild); }},

    // components
    {"get_components", [](Call& c) { return c.run(&commands::get_components); }},
    {"get_component", [](Call& c) { return c.run(&commands::get_component, "path"); }},
    {"get_plimb_config", [](Call& c) { return c.run(&commands::get_plimb_config); }},

    // page cache
    {"get_site_page", [](Call& c) { return c.run(&commands::get_site_page, "path"); }},
    {"cache_site_page", [](Call& c) { return c.run(&commands::cache_site_page, "path", "html"); }},
    {"get_html_pages", [](Call& c) { return c.run(&commands::get_html_pages); }},
    {"get_html_page", [](Call& c) { return c.run(&commands::get_html_page, "path"); }},
    {"save_html_page", [](Call& c) { return c.run(&commands::save_html_page, "path", "html"); }},

    // reverse mapping and source writing on the service
    {"reverse_map_html", [](Call& c) { return c.run(&commands::reverse_map_html, "outputPath", "html"); }},
    {"write_source_file",
     [](Call& c) { return c.run(&commands::write_source_file, "path", "content", "expectedHash"); }},
};

}  // namespace

// The span views a const array with static storage, so it and pointers to its entries stay valid
// until the program ends, and worker threads can search it at once without a lock.
std::span<const CommandEntry> command_table() { return kTable; }

// A linear search: the first entry with the name wins, so a second entry of the same name would
// never be reached. The result points into the storage behind `table` and is valid only as long as
// that is.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  // Both bounds are inclusive: "login" (5) and "set_folder_instructions" (23) pass, while an empty
  // name or one of 24 characters ends here without a search. A new command whose name falls
  // outside the range needs the constants in the header changed too, or its entry is never found.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  for (const CommandEntry& entry : table) {
    // Lengths are compared first, so "login" against "logout" (5 and 6) is settled without reading
    // characters. "signup" against "logout" (6 and 6) goes on to the text, where "Login" also
    // fails to match "login".
    if (entry.name.size() != name.size() || entry.name != name) continue;
    return &entry;
  }
  // An unknown name is an ordinary outcome, which the dispatcher turns into its "not found"
  // answer.
  return nullptr;
}

}  // namespace app_lib::dispatch
