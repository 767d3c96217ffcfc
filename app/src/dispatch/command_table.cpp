#include "dispatch/command_table.h"

#include "commands/local_files.h"

namespace app_lib::dispatch {

namespace {

// Grouped by subject; a blank line between groups keeps edits of two groups apart.
const CommandEntry kTable[] = {
    // account
    {"login", kNotBuilt},
    {"signup", kNotBuilt},
    {"logout", kNotBuilt},
    {"check_auth", kNotBuilt},
    {"get_access_token", kNotBuilt},

    // status, file list and debug-log switch
    {"get_sync_status", kNotBuilt},
    {"get_manifest", kNotBuilt},
    {"get_show_debug_logs", kNotBuilt},
    {"set_show_debug_logs", kNotBuilt},

    // folder
    {"select_folder", kNotBuilt},
    {"get_current_folder", kNotBuilt},
    {"reveal_folder", kNotBuilt},

    // watch run and manual sync
    {"start_watch", kNotBuilt},
    {"stop_watch", kNotBuilt},
    {"trigger_sync", kNotBuilt},

    // project structure
    {"get_project_structure", kNotBuilt},
    {"set_global_instructions", kNotBuilt},
    {"set_folder_instructions", kNotBuilt},
    {"set_file_instructions", kNotBuilt},
    {"ignore_file", kNotBuilt},
    {"unignore_file", kNotBuilt},
    {"add_ignore_pattern", kNotBuilt},
    {"remove_ignore_pattern", kNotBuilt},
    {"sync_project_structure", kNotBuilt},

    // subdomain and custom domain
    {"get_subdomain", kNotBuilt},
    {"claim_subdomain", kNotBuilt},
    {"get_custom_domain", kNotBuilt},
    {"claim_custom_domain", kNotBuilt},

    // local source files
    {"read_local_source_file", [](Call& c) { return c.run(&commands::read_local_source_file, "path"); }},
    {"write_local_source_file",
     [](Call& c) { return c.run(&commands::write_local_source_file, "path", "content"); }},
    {"apply_local_reverse_map", [](Call& c) { return c.run(&commands::apply_local_reverse_map, "updates"); }},

    // build and publish
    {"trigger_build", kNotBuilt},
    {"publish_site", kNotBuilt},
    {"force_rebuild", kNotBuilt},

    // components
    {"get_components", kNotBuilt},
    {"get_component", kNotBuilt},
    {"get_plimb_config", kNotBuilt},

    // page cache
    {"get_site_page", kNotBuilt},
    {"cache_site_page", kNotBuilt},
    {"get_html_pages", kNotBuilt},
    {"get_html_page", kNotBuilt},
    {"save_html_page", kNotBuilt},

    // reverse mapping and source writing on the service
    {"reverse_map_html", kNotBuilt},
    {"write_source_file", kNotBuilt},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  for (const CommandEntry& entry : table) {
    if (entry.name.size() != name.size() || entry.name != name) continue;
    return entry.handler != nullptr ? &entry : nullptr;
  }
  return nullptr;
}

}  // namespace app_lib::dispatch
