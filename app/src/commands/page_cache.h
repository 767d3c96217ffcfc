// commands/page_cache.h - the visual editor's pages through the local page cache (table
// `html_pages` of the index, namespaces "site" and "pages", each row with a dirty flag).
//
// A dirty row holds a local edit the service has not received; the next sync pass sends it
// and clears the flag. Reads answer a dirty row without a request; otherwise they fetch the
// page, store it clean and answer it, or fall back to the clean row when the fetch fails.
//
// Every command needs a sign-in (tested first, before any log line) and no folder: the
// index is opened with the chosen folder as root, or "." when none is chosen, which does
// not change the page rows. Each call opens its own connection and holds it to the end;
// current_folder is held only to copy the path, no lock across a request.
//
// Two races are closed in the index, each by one conditional statement:
//   - a fetched page is stored clean only while its row is not dirty, so an edit cached
//     while the request was out is never replaced by the service's copy;
//   - get_html_pages clears a stale dirty mark only while the row still has the time it
//     was listed with, so an edit made meanwhile keeps its mark.
//
// Threads: a dispatcher worker each.
#pragma once

#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;
using core::HtmlPageInfo;

// get_site_page / get_html_page - one page of "site" / "pages". INFO "Fetching site page:
// {}" (or "HTML page"); WARN "Failed to read site cache for {}: {}" (the lookup counts as
// no row), "Falling back to cached site page {}: {}", "Failed to cache site page {}: {}";
// INFO "Fetched site page: {} ({} bytes)". Errors: "Internal error: Failed to open
// indexer: {}"; "Server error: {}" when the fetch fails with no row to fall back on.
CommandResult<std::string> get_site_page(AppState& state, std::string path);
CommandResult<std::string> get_html_page(AppState& state, std::string path);

// cache_site_page - stores the page dirty under "site"; no request. INFO "Caching site
// page: {} ({} bytes)". A failed write logs WARN "Failed to cache site page {}: {}" and
// fails with the same text as an internal error: the editor drops its buffer only when
// the page is stored.
CommandResult<void> cache_site_page(AppState& state, std::string path, std::string html);

// get_html_pages - the service's list in its order, then every dirty "pages" row it does
// not list, in path order; a dirty row whose service copy is newer (modifiedAt above the
// row's updated_at) loses its mark. When the request fails: every row (WARN "Failed to
// fetch HTML pages list from server: {}"), or with no rows "Server error: {}". INFO
// "Fetching HTML pages list", "Fetched {} HTML page files". Errors also "Failed to open
// indexer: {}" and "Failed to read HTML cache: {}" (internal, before any request).
CommandResult<std::vector<HtmlPageInfo>> get_html_pages(AppState& state);

// save_html_page - saves on the service first, then stores the page clean under "pages"
// (an index that cannot be opened or a failed store only logs WARN "Failed to cache HTML
// page {}: {}": the service already holds the page). INFO "Saving HTML
// page: {} ({} bytes)", "Saved HTML page: {}". A refused save leaves the cache unchanged.
CommandResult<void> save_html_page(AppState& state, std::string path, std::string html);

}  // namespace app_lib::commands
