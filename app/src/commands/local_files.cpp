/*
 * Reads and writes text files inside the current project folder and carries edited pieces of
 * rendered pages back into their source files. The three commands start alike: they take
 * current_folder's read guard, fail when no folder is chosen, and open a ConfinedFolder that
 * resolves the paths they are given. Reading and rewriting then go through a resolved folder
 * handle and name. The batch command fetches the chunk manifest first, groups its updates by path,
 * then reads, edits in memory and writes back one file at a time.
 */
#include "commands/local_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "indexer/indexer.h"
#include "support/confined.h"
#include "support/log.h"

namespace app_lib::commands {

using core::CommandError;
using core::kLogTarget;
using core::or_internal;

namespace fs = std::filesystem;
namespace log = kelvo_client::support::log;

namespace {

using kelvo_client::support::ConfinedErrorKind;
using kelvo_client::support::ConfinedFolder;
using kelvo_client::support::Error;

constexpr std::string_view kOutside = "Path traversal not allowed";

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool is_outside(const Error& e) {
  const ConfinedErrorKind* kind = e.find<ConfinedErrorKind>();
  return kind != nullptr && *kind == ConfinedErrorKind::Outside;
}

// Keys reach the folder's real names under the index's letter-case rule.
CommandResult<ConfinedFolder> open_folder(const fs::path& folder) {
  return or_internal(ConfinedFolder::open(folder, kelvo_client::indexer::match_case_variant),
                     "Failed to canonicalize folder");
}

// Walks an interface path to an existing entry: "File not found: {}" when it cannot be
// walked (also outside), "Path traversal not allowed" when it ends outside.
std::expected<ConfinedFolder::Entry, std::string> find_source(const ConfinedFolder& confined, std::string_view path) {
  auto entry = confined.reach(path, ConfinedFolder::Absent::Fail);
  if (entry) return std::move(*entry);
  if (is_outside(entry.error())) return std::unexpected(std::string(kOutside));
  return std::unexpected(fmt::format("File not found: {}", entry.error().message()));
}

kelvo_client::support::Result<std::string> read_entry(const ConfinedFolder::Entry& entry) {
  KELVO_TRY_ASSIGN(kelvo_client::support::UniqueFd file, ConfinedFolder::open_for_reading(entry));
  return ConfinedFolder::read_text(file);
}

// ---- reverse map ---------------------------------------------------------------------------

bool is_char_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  // UTF-8 continuation bytes have the form 10xxxxxx. In "é", bytes C3 A9, offset 1 lands on A9,
  // and A9 & C0 is 80, so a cut there would split the character and is refused.
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// The manifest's range still holds the old text exactly, on whole characters.
bool range_holds(std::string_view text, std::uint64_t start, std::uint64_t end, std::string_view original) {
  // start > end comes first because the offsets are unsigned: with start 8 and end 5 the
  // subtraction below would wrap. An end beyond the text fails the boundary test, so substr stays
  // in range.
  if (start > end || !is_char_boundary(text, start) || !is_char_boundary(text, end)) return false;
  if (end - start != original.size()) return false;
  return text.substr(start, end - start) == original;
}

void splice(std::string& text, std::size_t at, std::size_t length, std::string_view replacement) {
  text.replace(at, length, replacement);
}

// Places one update by its old text's occurrences (non-overlapping, from the start): exactly
// one is replaced; none or several give the update's message.
void apply_by_search(std::string& text, const std::string& path, const LocalSourceUpdate& update,
                     std::vector<std::string>& errors) {
  std::size_t first = text.find(update.original_content);
  if (first == std::string::npos) {
    errors.push_back(fmt::format("{}: Could not find original content for element {}", path, update.element_id));
    return;
  }
  // The second search begins after the whole first match: for "abab" in "ababab" the match at 0 is
  // found, the search resumes at 4 and finds nothing, so the update is applied. A second match
  // leaves the text untouched.
  if (text.find(update.original_content, first + update.original_content.size()) != std::string::npos) {
    errors.push_back(fmt::format("{}: Multiple matches for element {} - update skipped", path, update.element_id));
    return;
  }
  splice(text, first, update.original_content.size(), update.new_content);
}

// One update with its manifest byte range, end exclusive. The update is borrowed from the caller's
// list, which has to outlive it.
struct LocatedEdit {
  std::uint64_t start;
  std::uint64_t end;
  const LocalSourceUpdate* update;
};

// The updates of one file applied to its text: manifest ranges first, largest start first,
// then the rest by search.
void apply_updates(std::string& text, const std::string& path, const std::vector<const LocalSourceUpdate*>& updates,
                   const std::optional<kelvo_client::api::client::ChunkManifest>& manifest,
                   std::vector<std::string>& errors) {
  std::vector<LocatedEdit> located;
  std::vector<const LocalSourceUpdate*> search;
  for (const LocalSourceUpdate* u : updates) {
    // An empty old text matches at any offset, so it cannot identify a place; the update is
    // reported and dropped before either method sees it.
    if (u->original_content.empty()) {
      errors.push_back(fmt::format("{}: Original content empty for element {}", path, u->element_id));
      continue;
    }
    const kelvo_client::api::client::ChunkInfo* chunk = nullptr;
    if (manifest) {
      if (auto it = manifest->chunks.find(u->element_id); it != manifest->chunks.end()) chunk = &it->second;
    }
    if (chunk == nullptr) {
      search.push_back(u);
      continue;
    }
    // The comparison is on exact text, so another spelling of the same path is a mismatch too. The
    // update still goes to the search: it can be applied while its error stays in the list.
    if (chunk->file != path) {
      errors.push_back(fmt::format("{}: Manifest file mismatch for element {} (expected {}, got {})", path,
                                   u->element_id, path, chunk->file));
      search.push_back(u);
      continue;
    }
    located.push_back(LocatedEdit{chunk->start, chunk->end, u});
  }
  // Splicing from the back keeps ranges nearer the start valid. With ranges 10-14 and 40-45, a
  // longer text put in at 40 moves what follows it, and 10-14 still points at the same bytes.
  // Equal starts keep their given order.
  std::stable_sort(located.begin(), located.end(),
                   [](const LocatedEdit& a, const LocatedEdit& b) { return a.start > b.start; });
  for (const LocatedEdit& edit : located) {
    // Tested against the text as edited so far, not as read. When two updates name the same
    // element, the first normally replaces the old text, so the second falls back to the search.
    if (range_holds(text, edit.start, edit.end, edit.update->original_content)) {
      splice(text, edit.start, edit.end - edit.start, edit.update->new_content);
    } else {
      apply_by_search(text, path, *edit.update, errors);
    }
  }
  // Left until last: a search replacement can change the length anywhere and would shift ranges
  // not yet used.
  for (const LocalSourceUpdate* u : search) apply_by_search(text, path, *u, errors);
}

}  // namespace

CommandResult<std::string> read_local_source_file(AppState& state, std::string path) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(ConfinedFolder confined, open_folder(**folder));
  if (holds_nul(path)) return CommandError::internal("Invalid file path");

  auto entry = find_source(confined, path);
  if (!entry) return CommandError::internal(std::move(entry.error()));
  log::info(kLogTarget, "Reading local source file: {}", path);
  auto text = read_entry(*entry);
  if (!text) return CommandError::internal(fmt::format("Failed to read file: {}", text.error().message()));
  return std::move(*text);
}

CommandResult<void> write_local_source_file(AppState& state, std::string path, std::string content) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(ConfinedFolder confined, open_folder(**folder));
  if (holds_nul(path)) return CommandError::internal("Invalid file path");
  // Joining an absolute path replaces the folder, so "/" leaves a bare root with no entry to write
  // and is refused here.
  if (!(**folder / fs::path(path)).has_relative_path()) return CommandError::internal("Invalid file path");

  // The target, normalised lexically: "a/../../x" leaves the folder before anything exists,
  // "../site/x" (the folder's own name) comes back into it.
  std::optional<fs::path> rel = confined.lexically_beneath(path);
  if (!rel) return CommandError::internal(std::string(kOutside));
  fs::path target = *rel;
  // A trailing slash gives an empty filename: "a/b/" becomes "a/b", so the last step names the
  // entry. A bare "index.html" has an empty parent, which turns into "." below.
  if (target.filename().empty()) target = target.parent_path();
  if (target.empty()) target = ".";
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";

  // Containment before anything is created: the parent's existing part, then an existing
  // entry of the target's name (a link out of the folder, also a dangling one, is refused).
  auto dir = confined.reach(parent.native(), ConfinedFolder::Absent::Allow);
  if (!dir) {
    if (is_outside(dir.error())) return CommandError::internal(std::string(kOutside));
    return CommandError::internal(fmt::format("Failed to canonicalize parent: {}", dir.error().message()));
  }
  std::optional<ConfinedFolder::Entry> existing;
  if (dir->missing.empty() && S_ISDIR(dir->mode)) {
    auto found = confined.reach(target.native(), ConfinedFolder::Absent::Allow);
    if (!found) return CommandError::internal(std::string(kOutside));
    if (found->missing.empty()) existing = std::move(*found);
  }

  // Both branches yield a folder descriptor and a name in it. An existing entry supplies its own,
  // so the write lands where the path resolved to; otherwise missing folders are created and the
  // name comes from the normalised path.
  kelvo_client::support::UniqueFd holder;
  std::string name;
  if (existing) {
    holder = std::move(existing->dir);
    name = std::move(existing->name);
  } else {
    auto made = confined.create_dirs(*dir);
    if (!made) return CommandError::internal(fmt::format("Failed to create directories: {}", made.error().message()));
    holder = std::move(*made);
    name = target.filename().native();
  }
  log::info(kLogTarget, "Writing local source file: {} ({} bytes)", path, content.size());
  if (auto written = ConfinedFolder::replace_text(holder, name, content); !written) {
    return CommandError::internal(fmt::format("Failed to write file: {}", written.error().message()));
  }
  return {};
}

CommandResult<LocalReverseMapResult> apply_local_reverse_map(AppState& state, std::vector<LocalSourceUpdate> updates) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(ConfinedFolder confined, open_folder(**folder));
  log::info(kLogTarget, "Applying {} local reverse map updates", updates.size());

  std::optional<kelvo_client::api::client::ChunkManifest> manifest;
  // A failed fetch does not stop the batch: each update is then placed by search, which needs a
  // single match.
  if (auto fetched = state.api_client.get_chunk_manifest(); fetched) {
    manifest = std::move(*fetched);
  } else {
    log::warn(kLogTarget, "Failed to fetch chunk manifest for local reverse map: {}", fetched.error().message());
  }

  // Groups by the path text exactly as passed, in order of first appearance.
  std::vector<std::pair<std::string, std::vector<const LocalSourceUpdate*>>> groups;
  // The groups point into updates, which must stay unmodified until the loop below ends. "a.html"
  // and "./a.html" form two groups; the second is read after the first is finished, so it builds
  // on those edits.
  for (const LocalSourceUpdate& u : updates) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == u.path; });
    if (group == groups.end()) group = groups.insert(groups.end(), {u.path, {}});
    group->second.push_back(&u);
  }

  LocalReverseMapResult result;
  for (const auto& [path, group] : groups) {
    if (holds_nul(path)) {
      result.errors.push_back(fmt::format("{}: Invalid file path", path));
      continue;
    }
    auto entry = find_source(confined, path);
    if (!entry) {
      result.errors.push_back(fmt::format("{}: {}", path, entry.error()));
      continue;
    }
    auto text = read_entry(*entry);
    if (!text) {
      result.errors.push_back(fmt::format("{}: Failed to read: {}", path, text.error().message()));
      continue;
    }
    // The text as read is kept for comparison. If the updates were all skipped, or their new text
    // equals the old, the file is neither rewritten nor listed; errors already collected remain.
    std::string working = *text;
    apply_updates(working, path, group, manifest, result.errors);
    if (working == *text) continue;

    // Written where it was read: the same folder descriptor and real name.
    if (auto written = ConfinedFolder::replace_text(entry->dir, entry->name, working); !written) {
      result.errors.push_back(fmt::format("{}: Failed to write: {}", path, written.error().message()));
      continue;
    }
    log::info(kLogTarget, "Updated local file: {}", path);
    result.files_updated.push_back(path);
  }
  // One collected error makes this false even when files_updated has entries, because the
  // remaining files and updates are still carried out. An empty list of updates succeeds.
  result.success = result.errors.empty();
  return result;
}

}  // namespace app_lib::commands
