// api/limits.h - how much of a list the client takes from the service, in one place.
//
// A broken or hostile service can answer with lists of any length under the reply cap
// (api/http.h), or with manifest pages that never end. Each list is read only up to its
// limit; one entry more fails the whole call with an error that names the list and the
// limit ("Manifest has more than 1000000 entries").
//
// The limits sit two to three orders of magnitude above a real project (a site folder of a
// few thousand files, a few hundred pages and components) and still bound what the client
// holds: a million manifest entries are about 150 MB of records at the most.
#pragma once

#include <cstddef>

namespace kelvo_client::api::client {

// Files of the whole manifest, over all pages (and so of any one page).
inline constexpr std::size_t kMaxManifestEntries = 1'000'000;
// Manifest pages of one full fetch: at the stand-in's 1000 entries a page a real manifest
// needs a handful; the limit allows pages a hundred times smaller.
inline constexpr std::size_t kMaxManifestPages = 10'000;
// Every other list a reply carries: HTML pages, components, batch results, source updates,
// unmapped changes, chunks. Each is shown or acted on one entry at a time.
inline constexpr std::size_t kMaxListEntries = 100'000;

}  // namespace kelvo_client::api::client
