// commands/confined_folder.h - files of the project folder, reached only beneath it.
//
//   KELVO_TRY_ASSIGN(ConfinedFolder folder, ConfinedFolder::open(state_folder));
//   std::optional<fs::path> rel = folder.beneath("notes/a.md");
//   FsResult<std::string> text = folder.open_file(*rel).and_then(ConfinedFolder::read_text);
//
// Every access resolves its path beneath a descriptor of the folder (openat2 with
// RESOLVE_BENEATH), so neither "..", an absolute path nor a symbolic link - also one swapped in
// between a check and a use - can lead outside: the kernel refuses the step that would leave,
// and that refusal is the only containment test. Links that stay inside work as usual.
//
// Writes replace a file through a temporary file beside it and a rename, so a crash never
// leaves half a source; the file keeps its permission bits.
//
// Threads: any; the object holds one descriptor and is not changed after open().
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/fd.h"

namespace app_lib::commands {

// A failed file-system step: the errno, or kInvalidUtf8 for text that is not UTF-8.
struct FsError {
  static constexpr int kInvalidUtf8 = -1;
  int err = 0;

  // The path would leave the folder.
  bool outside() const { return err == EXDEV; }
  // The system's wording, as failures read everywhere ("No such file or directory (os error 2)").
  std::string text() const;
};

template <class T>
using FsResult = std::expected<T, FsError>;

class ConfinedFolder {
 public:
  // Opens the folder (following links in its own path: the user chose it) and resolves its
  // canonical form. Fails with the system's error.
  static kelvo_client::support::Result<ConfinedFolder> open(const std::filesystem::path& folder);

  const std::filesystem::path& canonical() const { return canonical_; }

  // The place beneath the folder that an interface path names: a relative path as it is,
  // normalised lexically; an absolute one when it lies inside the folder as stored or in its
  // canonical form. None for a path that leaves the folder lexically or holds a NUL (the
  // system would read only the part before it). The folder itself is ".".
  std::optional<std::filesystem::path> beneath(std::string_view path) const;

  // Opens a regular file beneath for reading. Never blocks on a named pipe; a folder fails
  // with EISDIR, anything else that is not a regular file with EINVAL.
  FsResult<kelvo_client::support::UniqueFd> open_file(const std::filesystem::path& rel) const;

  // The rest of an open file as UTF-8 text (kInvalidUtf8 otherwise).
  static FsResult<std::string> read_text(const kelvo_client::support::UniqueFd& file);

  // True when an entry of that name exists beneath (a dangling link too), not following a
  // final link.
  FsResult<bool> entry_exists(const std::filesystem::path& rel) const;

  // Where a final symbolic link of `rel` leads, as a place beneath the folder; `rel` itself
  // when it is no link. EXDEV when the link leads outside (also a dangling one).
  FsResult<std::filesystem::path> follow_final_link(const std::filesystem::path& rel) const;

  // The deepest existing folder of `dir` and its ancestors, beneath the folder: checks
  // containment without creating anything. EXDEV when any existing step leads outside.
  FsResult<void> check_ancestors(const std::filesystem::path& dir) const;

  // Creates `dir` and its missing ancestors beneath the folder (default permissions); a
  // folder created before a failure stays.
  FsResult<void> create_dirs(const std::filesystem::path& dir) const;

  // Replaces (or creates) the file with `text`: a temporary file in the same folder, written
  // and flushed, then renamed over it. An existing file keeps its permission bits; a new one
  // gets the default ones. A folder in the way fails with EISDIR.
  FsResult<void> replace_text(const std::filesystem::path& rel, std::string_view text) const;

 private:
  ConfinedFolder(kelvo_client::support::UniqueFd fd, std::filesystem::path stored, std::filesystem::path canonical)
      : fd_(std::move(fd)), stored_(std::move(stored)), canonical_(std::move(canonical)) {}

  // openat2() beneath the folder; the descriptor or the errno.
  FsResult<kelvo_client::support::UniqueFd> open_beneath(const std::filesystem::path& rel, int flags) const;

  kelvo_client::support::UniqueFd fd_;
  std::filesystem::path stored_;
  std::filesystem::path canonical_;
};

}  // namespace app_lib::commands
