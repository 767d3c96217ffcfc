/*
 * Edits and queries the structure document in memory and leaves its JSON form to the JSON layer.
 * The methods that take a file or folder path bring it to key form before they touch a map, so
 * "docs" and "/docs" reach the same entry. An edit that leaves its entry without a setting also
 * removes the entry.
 */
#include "structure/project_structure.h"

#include <algorithm>
#include <utility>

namespace kelvo_client::structure {

namespace j = support::json;

std::string normalize_path(std::string path) {
  if (!path.empty() && path.front() == '/') return path;
  path.insert(path.begin(), '/');
  return path;
}

Result<std::string> ProjectStructure::to_json() const { return j::to_string(*this); }

Result<ProjectStructure> ProjectStructure::from_json(std::string_view text) {
  return j::from_str<ProjectStructure>(text);
}

void ProjectStructure::add_ignore_pattern(std::string_view pattern) {
  if (std::ranges::find(ignore_patterns, pattern) != ignore_patterns.end()) return;
  ignore_patterns.emplace_back(pattern);
}

void ProjectStructure::remove_ignore_pattern(std::string_view pattern) { std::erase(ignore_patterns, pattern); }

void ProjectStructure::set_file_ignored(std::string_view path, bool ignored) {
  std::string key = normalize_path(std::string(path));
  if (ignored) {
    files[key].ignore = true;
    return;
  }
  auto it = files.find(key);
  if (it == files.end()) return;
  it->second.ignore.reset();
  if (!it->second.instructions) files.erase(it);
}

void ProjectStructure::set_file_instructions(std::string_view path, std::string_view instructions) {
  std::string key = normalize_path(std::string(path));
  // Creates a missing entry, so clearing the instructions of an unknown file makes a blank one
  // that the last step removes again.
  FileConfig& entry = files[key];
  if (instructions.empty()) {
    entry.instructions.reset();
  } else {
    entry.instructions = std::string(instructions);
  }
  // An ignore flag read as false does not keep the entry. The reference dangles after the erase,
  // so this step comes last.
  if (!entry.instructions && entry.ignore != true) files.erase(key);
}

void ProjectStructure::set_folder_instructions(std::string_view path, std::string_view instructions) {
  std::string key = normalize_path(std::string(path));
  if (instructions.empty()) {
    folders.erase(key);
    return;
  }
  folders.insert_or_assign(std::move(key), FolderConfig{std::string(instructions)});
}

std::optional<std::string_view> ProjectStructure::get_folder_instructions(std::string_view path) const {
  auto it = folders.find(normalize_path(std::string(path)));
  if (it == folders.end() || !it->second.instructions) return std::nullopt;
  return std::string_view(*it->second.instructions);
}

}  // namespace kelvo_client::structure
