#include "dispatch/command_table.h"

#include "commands/builds.h"
#include "commands/components.h"
#include "commands/local_files.h"
#include "commands/page_cache.h"
#include "commands/service_sources.h"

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
    {"reverse_map_html",
     [](Call& c) { return c.run(&commands::reverse_map_html, "outputPath", "html"); }},
    {"write_source_file",
     [](Call& c) { return c.run(&commands::write_source_file, "path", "content", "expectedHash"); }},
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
