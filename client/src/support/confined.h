// support/confined.h - files of one folder, reached only beneath it.
//
//   KELVO_TRY_ASSIGN(ConfinedFolder folder, ConfinedFolder::open(chosen, indexer::match_case_variant));
//   KELVO_TRY_ASSIGN(ConfinedFolder::Entry entry, folder.reach("notes/a.md", ConfinedFolder::Absent::Fail));
//   KELVO_TRY_ASSIGN(UniqueFd file, ConfinedFolder::open_for_reading(entry));
//   KELVO_TRY_ASSIGN(std::string text, ConfinedFolder::read_text(file));
//
// A path is walked one component at a time from a descriptor of the folder, each step opened
// without following links (openat with O_NOFOLLOW). A symbolic link is read where it was
// opened (readlinkat) and its target walked in its place: a relative one from the folder it
// lies in, an absolute one from the folder's descriptor when it names the folder's canonical
// path or a place beneath it. A step above the folder, or an absolute target elsewhere, goes
// on outside by name only (nothing there is opened for use) and comes back to the folder's
// descriptor where the walk reaches the folder's canonical path again. So a place is inside
// exactly when its canonical form lies in the folder's, and no link or folder swapped in
// between two steps can lead a read or write outside: whatever is used was reached through
// descriptors beneath the folder. At most 40 links are followed per walk (ELOOP).
//
// Letter case: where a folder beneath has no entry of a component's exact name, the case
// rule given to open() may pick one of its entries instead (the index's rule: the entry whose
// key form matches). Outside the folder names are taken as they are.
//
// Errors carry the system's wording (os_error_text()) and a ConfinedErrorKind payload.
//
// Threads: any; the object holds one descriptor and is not changed after open().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/files.h"

namespace kelvo_client::support {

// What a failure of ConfinedFolder means to the caller.
enum class ConfinedErrorKind {
  // The path leads out of the folder (also a dangling link, where a write would follow it).
  Outside,
  // The path cannot be walked: nothing there, not a folder on the way, too many links, no
  // permission to look.
  Unresolved,
  // The place was found but the operation on it failed (a folder where a file was wanted,
  // a read or write error, text that is not UTF-8).
  Failed,
};

// A case rule's choice: the entry's real name and how many bytes of the rest of the path it
// stands for (it may stand for several components).
struct CaseMatch {
  std::string name;
  std::size_t consumed = 0;
};

// Given the entry names of a folder and the rest of a path from the component that has no
// exact entry, the entry that stands for the start of that rest; none when no entry does.
using CaseRule = std::function<std::optional<CaseMatch>(const std::vector<std::string>& names, std::string_view rest)>;

class ConfinedFolder {
 public:
  // Whether a walk may end on names that do not exist yet (for a write).
  enum class Absent { Fail, Allow };

  // Where a walk ended.
  struct Entry {
    // The folder holding the entry (an O_PATH descriptor beneath the folder).
    UniqueFd dir;
    // The entry's real name in `dir` ("." when the walk ended on a folder as such); empty
    // when `missing` is not.
    std::string name;
    // The entry itself (O_PATH, never a link) and its type; none when `missing` is not empty.
    UniqueFd fd;
    mode_t mode = 0;
    // With Absent::Allow: the names below `dir` that do not exist yet, outermost first.
    std::vector<std::string> missing;
  };

  // Opens the folder (following links in its own path: the user chose it) and resolves its
  // canonical form. Fails with the system's error (Unresolved).
  static Result<ConfinedFolder> open(const std::filesystem::path& folder, CaseRule case_rule = {});

  const std::filesystem::path& canonical() const { return canonical_; }

  // The place beneath the folder that `path` names after lexical normalisation of the folder
  // as stored joined with `path` (an absolute path replaces the folder); the folder itself is
  // ".". None when it lies neither under the stored folder nor under its canonical form, or
  // when the path holds a NUL.
  std::optional<std::filesystem::path> lexically_beneath(std::string_view path) const;

  // Walks `path` (relative to the folder, or absolute), following every link. A path that
  // ends outside fails with Outside; with Absent::Fail a missing name fails with Unresolved
  // (ENOENT), also outside. With Absent::Allow the walk may stop at the first missing name
  // inside the folder, unless the rest climbs with ".." or the name came from a link (a
  // dangling link: Outside).
  Result<Entry> reach(std::string_view path, Absent absent) const;

  // The reached entry opened for reading: a folder fails with EISDIR, anything else that is
  // not a regular file with EINVAL (a named pipe never blocks the caller). Failed.
  static Result<UniqueFd> open_for_reading(const Entry& entry);

  // The rest of an open file as UTF-8 text ("stream did not contain valid UTF-8"). Failed.
  static Result<std::string> read_text(const UniqueFd& file);

  // The rest of an open file as its bytes are. Failed.
  static Result<std::string> read_bytes(const UniqueFd& file);

  // Creates the entry's missing folders below its `dir` (default permissions) and answers
  // the innermost. A folder created before a failure stays. Failed.
  Result<UniqueFd> create_dirs(const Entry& parent) const;

  // Replaces (or creates) the file `name` in `dir` with `text`: a temporary file beside it,
  // written and flushed, then renamed over it. An existing file keeps its permission bits; a
  // new one gets the default ones. A folder in the way fails with EISDIR. Failed.
  static Status replace_text(const UniqueFd& dir, const std::string& name, std::string_view text);

 private:
  ConfinedFolder(UniqueFd fd, std::filesystem::path stored, std::filesystem::path canonical, CaseRule rule)
      : fd_(std::move(fd)), stored_(std::move(stored)), canonical_(std::move(canonical)), case_rule_(std::move(rule)) {}

  UniqueFd fd_;
  std::filesystem::path stored_;
  std::filesystem::path canonical_;
  CaseRule case_rule_;
};

}  // namespace kelvo_client::support
