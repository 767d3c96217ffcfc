// structure/project_structure.h - the project structure document of one project folder.
//
//   ProjectStructure doc;                      // version 1, nothing else
//   doc.set_folder_instructions("docs", "Write short pages");
//   doc.add_ignore_pattern("*.draft.md");
//   Result<std::string> text = doc.to_json();  // compact, keys in declared order
//   Result<ProjectStructure> back = ProjectStructure::from_json(*text);
//
// The document is a plain value: instructions for the whole project, per folder and per
// file, a per-file ignore flag and a list of glob patterns. Keys written by the editing
// operations are in key form (see normalize_path); keys that come from a reader stay
// exactly as read. The editing operations never fail and never change `version`: the
// numbers that order the local and the service copy live beside the document.
//
// Not thread-safe: every user works on a copy of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace kelvo_client::structure {

using support::Result;

// normalize_path() - the key form of a folder or file path: one "/" put in front of a path
// that lacks it ("" becomes "/"). Nothing else changes: letter case, backslashes, repeated,
// trailing and inner "/", "." and ".." all stay.
std::string normalize_path(std::string path);

// The settings of one folder. Written as {} when it has no instructions.
struct FolderConfig {
  std::optional<std::string> instructions;

  friend bool operator==(const FolderConfig&, const FolderConfig&) = default;

  static constexpr std::string_view kJsonName = "FolderConfig";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::optional("instructions", &FolderConfig::instructions).omit_when_none()};
  }
};

// The settings of one file. The editing operations never store `ignore` false (true or
// absent), but a document read from elsewhere may hold it and writes it back unchanged.
struct FileConfig {
  std::optional<std::string> instructions;
  std::optional<bool> ignore;

  friend bool operator==(const FileConfig&, const FileConfig&) = default;

  static constexpr std::string_view kJsonName = "FileConfig";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::optional("instructions", &FileConfig::instructions).omit_when_none(),
                      j::optional("ignore", &FileConfig::ignore).omit_when_none()};
  }
};

class ProjectStructure {
 public:
  std::uint32_t version = 1;
  std::optional<std::string> global_instructions;
  // Entry order carries no meaning; std::map writes them sorted by key.
  std::map<std::string, FolderConfig> folders;
  std::map<std::string, FileConfig> files;
  std::vector<std::string> ignore_patterns;  // insertion order

  // A new document: version 1, no instructions, no entries, no patterns.
  ProjectStructure() = default;
  static ProjectStructure create() { return {}; }

  // A deep copy (the maps and the list are independent of this document's).
  ProjectStructure clone() const { return *this; }

  // The compact JSON text: {"version":1,"folders":{},"files":{},"ignorePatterns":[]} for a
  // new document. Fails only when the writer does (text that is not UTF-8); no context added.
  Result<std::string> to_json() const;

  // Reads the JSON text of a document (object or array form). Errors are the JSON layer's:
  // "missing field `files` at line 1 column 30", "duplicate field `version` ...",
  // "invalid type: null, expected struct ProjectStructure ...", "invalid length 4, expected
  // struct ProjectStructure with 5 elements ...", syntax and nesting errors.
  static Result<ProjectStructure> from_json(std::string_view text);

  // Appends `pattern` unless an equal entry (byte for byte) is present. Not trimmed and not
  // checked as a glob: a bad pattern surfaces when an IgnoreMatcher is built.
  void add_ignore_pattern(std::string_view pattern);

  // Removes every entry equal to `pattern`; the rest keep their order.
  void remove_ignore_pattern(std::string_view pattern);

  // true: creates the entry when absent and sets `ignore` true, instructions untouched.
  // false: clears `ignore` (absent, not false) and drops the entry when it has no
  // instructions; nothing happens when there is no entry.
  void set_file_ignored(std::string_view path, bool ignored);

  // Sets the file's instructions (none for an empty text; spaces count as content), then
  // drops the entry when it has no instructions and `ignore` is not true.
  void set_file_instructions(std::string_view path, std::string_view instructions);

  // Non-empty text: replaces the folder's entry with one holding the text. Empty text:
  // removes the entry.
  void set_folder_instructions(std::string_view path, std::string_view instructions);

  // The instructions of the folder entry stored under normalize_path(path), compared
  // exactly; an entry with empty instructions gives the empty text. The view stays valid
  // while the entry is neither changed nor removed.
  std::optional<std::string_view> get_folder_instructions(std::string_view path) const;

  friend bool operator==(const ProjectStructure&, const ProjectStructure&) = default;

  static constexpr std::string_view kJsonName = "ProjectStructure";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("version", &ProjectStructure::version),
                      j::optional("globalInstructions", &ProjectStructure::global_instructions).omit_when_none(),
                      j::required("folders", &ProjectStructure::folders),
                      j::required("files", &ProjectStructure::files),
                      j::required("ignorePatterns", &ProjectStructure::ignore_patterns)};
  }
};

}  // namespace kelvo_client::structure
