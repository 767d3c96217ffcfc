#include "commands/local_files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "commands/confined_folder.h"
#include "support/log.h"

namespace app_lib::commands {

namespace fs = std::filesystem;
namespace log = kelvo_client::support::log;

namespace {

constexpr std::string_view kOutside = "Path traversal not allowed";

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The folder as stored joined with an interface path (an absolute one replaces it).
fs::path joined(const fs::path& folder, std::string_view path) { return folder / fs::path(std::string(path)); }

// For a path refused as leading outside: a missing target is reported as missing first, as
// the interface has always been told ("File not found: {}"), otherwise as leaving the folder.
// Only the message depends on this look-up; nothing is opened through it.
std::string outside_or_missing(const fs::path& folder, std::string_view path) {
  std::error_code ec;
  (void)fs::canonical(joined(folder, path), ec);
  if (ec) return fmt::format("File not found: {}", FsError{ec.value()}.text());
  return std::string(kOutside);
}

// An open() failure that means "nothing resolvable there".
bool is_missing(const FsError& e) {
  return e.err == ENOENT || e.err == ENOTDIR || e.err == ELOOP || e.err == ENAMETOOLONG;
}

CommandResult<ConfinedFolder> open_folder(const fs::path& folder) {
  return or_internal(ConfinedFolder::open(folder), "Failed to canonicalize folder");
}

// Why a source could not be opened: its text, and whether the file lies inside the folder
// (then the failure is one of reading it, reported after the path was accepted).
struct Refusal {
  bool inside = false;
  std::string text;
};

// Opens an interface path of the folder for reading: "File not found: {}", "Path traversal
// not allowed", or, for a file inside that cannot be read, "{read_prefix}: {}".
std::expected<kelvo_client::support::UniqueFd, Refusal> open_source(const ConfinedFolder& confined,
                                                                    const fs::path& folder, std::string_view path,
                                                                    std::string_view read_prefix) {
  std::optional<fs::path> rel = confined.beneath(path);
  if (!rel) return std::unexpected(Refusal{false, outside_or_missing(folder, path)});
  auto fd = confined.open_file(*rel);
  if (fd) return std::move(*fd);
  const FsError& e = fd.error();
  if (e.outside()) return std::unexpected(Refusal{false, outside_or_missing(folder, path)});
  if (is_missing(e)) return std::unexpected(Refusal{false, fmt::format("File not found: {}", e.text())});
  return std::unexpected(Refusal{true, fmt::format("{}: {}", read_prefix, e.text())});
}

// ---- reverse map ---------------------------------------------------------------------------

bool is_char_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// The manifest's range still holds the old text exactly, on whole characters.
bool range_holds(std::string_view text, std::uint64_t start, std::uint64_t end, std::string_view original) {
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
  if (text.find(update.original_content, first + update.original_content.size()) != std::string::npos) {
    errors.push_back(fmt::format("{}: Multiple matches for element {} - update skipped", path, update.element_id));
    return;
  }
  splice(text, first, update.original_content.size(), update.new_content);
}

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
    if (chunk->file != path) {
      errors.push_back(fmt::format("{}: Manifest file mismatch for element {} (expected {}, got {})", path,
                                   u->element_id, path, chunk->file));
      search.push_back(u);
      continue;
    }
    located.push_back(LocatedEdit{chunk->start, chunk->end, u});
  }
  std::stable_sort(located.begin(), located.end(),
                   [](const LocatedEdit& a, const LocatedEdit& b) { return a.start > b.start; });
  for (const LocatedEdit& edit : located) {
    if (range_holds(text, edit.start, edit.end, edit.update->original_content)) {
      splice(text, edit.start, edit.end - edit.start, edit.update->new_content);
    } else {
      apply_by_search(text, path, *edit.update, errors);
    }
  }
  for (const LocalSourceUpdate* u : search) apply_by_search(text, path, *u, errors);
}

}  // namespace

CommandResult<std::string> read_local_source_file(AppState& state, std::string path) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(ConfinedFolder confined, open_folder(**folder));
  if (holds_nul(path)) return CommandError::internal("Invalid file path");

  auto fd = open_source(confined, **folder, path, "Failed to read file");
  if (!fd && !fd.error().inside) return CommandError::internal(std::move(fd.error().text));
  log::info(kLogTarget, "Reading local source file: {}", path);
  if (!fd) return CommandError::internal(std::move(fd.error().text));
  auto text = ConfinedFolder::read_text(*fd);
  if (!text) return CommandError::internal(fmt::format("Failed to read file: {}", text.error().text()));
  return std::move(*text);
}

CommandResult<void> write_local_source_file(AppState& state, std::string path, std::string content) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(ConfinedFolder confined, open_folder(**folder));
  if (holds_nul(path)) return CommandError::internal("Invalid file path");
  if (!joined(**folder, path).has_relative_path()) return CommandError::internal("Invalid file path");

  // The target, normalised lexically: "a/../../x" leaves the folder before anything exists.
  std::optional<fs::path> rel = confined.beneath(path);
  if (!rel) return CommandError::internal(std::string(kOutside));
  fs::path target = rel->lexically_normal();
  if (target.filename().empty()) target = target.parent_path();
  if (target.empty()) target = ".";
  if (*target.begin() == "..") return CommandError::internal(std::string(kOutside));
  fs::path parent = target.parent_path();

  // Containment before anything is created: the deepest existing ancestor, then an existing
  // entry of the target's name (a link to outside, also a dangling one, is refused).
  if (auto checked = confined.check_ancestors(parent); !checked) {
    if (checked.error().outside()) return CommandError::internal(std::string(kOutside));
    return CommandError::internal(fmt::format("Failed to canonicalize parent: {}", checked.error().text()));
  }
  auto exists = confined.entry_exists(target);
  if (!exists) return CommandError::internal(fmt::format("Failed to canonicalize parent: {}", exists.error().text()));
  if (*exists && target != ".") {
    auto followed = confined.follow_final_link(target);
    if (!followed) return CommandError::internal(std::string(kOutside));
  }

  if (auto made = confined.create_dirs(parent); !made) {
    if (made.error().outside()) return CommandError::internal(std::string(kOutside));
    return CommandError::internal(fmt::format("Failed to create directories: {}", made.error().text()));
  }
  log::info(kLogTarget, "Writing local source file: {} ({} bytes)", path, content.size());
  if (auto written = confined.replace_text(target, content); !written) {
    if (written.error().outside()) return CommandError::internal(std::string(kOutside));
    return CommandError::internal(fmt::format("Failed to write file: {}", written.error().text()));
  }
  return {};
}

CommandResult<LocalReverseMapResult> apply_local_reverse_map(AppState& state, std::vector<LocalSourceUpdate> updates) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(ConfinedFolder confined, open_folder(**folder));
  log::info(kLogTarget, "Applying {} local reverse map updates", updates.size());

  std::optional<kelvo_client::api::client::ChunkManifest> manifest;
  if (auto fetched = state.api_client.get_chunk_manifest(); fetched) {
    manifest = std::move(*fetched);
  } else {
    log::warn(kLogTarget, "Failed to fetch chunk manifest for local reverse map: {}", fetched.error().message());
  }

  // Groups by the path text exactly as passed, in order of first appearance.
  std::vector<std::pair<std::string, std::vector<const LocalSourceUpdate*>>> groups;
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
    auto fd = open_source(confined, **folder, path, "Failed to read");
    if (!fd) {
      result.errors.push_back(fmt::format("{}: {}", path, fd.error().text));
      continue;
    }
    auto text = ConfinedFolder::read_text(*fd);
    if (!text) {
      result.errors.push_back(fmt::format("{}: Failed to read: {}", path, text.error().text()));
      continue;
    }
    std::string working = *text;
    apply_updates(working, path, group, manifest, result.errors);
    if (working == *text) continue;

    // beneath() cannot fail here: open_source() accepted the same path.
    if (auto written = confined.replace_text(*confined.beneath(path), working); !written) {
      result.errors.push_back(fmt::format("{}: Failed to write: {}", path, written.error().text()));
      continue;
    }
    log::info(kLogTarget, "Updated local file: {}", path);
    result.files_updated.push_back(path);
  }
  result.success = result.errors.empty();
  return result;
}

}  // namespace app_lib::commands
