// support/files.h - the one place for file-system work below the modules: owners of file
// descriptors and folder streams, metadata reads, whole-file reads and crash-safe whole-file
// replacement.
//
//   KELVO_TRY_ASSIGN(std::string text, read_text_file(path));
//   KELVO_TRY(replace_file(path, text, FileMode::OwnerOnly));
//
// Whole-file writes go to a temporary file beside the file, created with its final
// permission bits, which is then renamed over it: a crash or a full disk mid-write never
// leaves a truncated file, and a file holding tokens is never readable by others, not even
// for a moment. A file that is a symbolic link stays one: its target is what gets replaced.
//
// Thread-safe; no state. Failures carry the system's wording, os_error() (support/error.h).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/error.h"

namespace kelvo_client::support {

// ---- owners ------------------------------------------------------------------------------

// One owned file descriptor (negative: none), closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// An open folder stream from opendir(), closed on destruction.
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// ---- metadata ----------------------------------------------------------------------------

// stat() following links; the errno on failure.
struct StatResult {
  struct stat st {};
  int err = 0;
  bool ok() const { return err == 0; }
};
StatResult stat_path(const std::filesystem::path& path);

// True for the errors that mean "nothing there", as opposed to "cannot look".
inline bool is_absent_error(int err) { return err == ENOENT || err == ENOTDIR; }

// True when the path's metadata can be read, following links (a failure counts as absent).
bool file_exists(const std::filesystem::path& path);

// os_error() for errors of the operating system, else the code's own message.
Error io_error(const std::error_code& ec);

// ---- reads -------------------------------------------------------------------------------

// A regular file open for reading, with its size when opened.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a regular file for reading without ever blocking in open() (a named pipe put in
// place of a file would wait for a writer for ever). Fails with os_error(): the system's
// error, EISDIR for a folder, EINVAL for anything else that is not a regular file.
Result<OpenFile> open_regular_file(const std::filesystem::path& path);

// The regular file's bytes as they are; fails as open_regular_file() or with the read error.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole file as UTF-8 text; invalid UTF-8 fails with "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// ---- writes ------------------------------------------------------------------------------

enum class FileMode {
  // New files get the process's default permissions; an existing file keeps its own.
  KeepOrDefault,
  // 0600 from the first byte on, whatever the old file had.
  OwnerOnly,
};

// Replaces the file's content with `text` through a temporary file and a rename. Where
// `path` is a symbolic link (also a chain of them, also a dangling one), the file it leads
// to is replaced and the link stays. The parent folder (of the target) must exist. On
// failure the old file is left as it was and the temporary file is removed.
Status replace_file(const std::filesystem::path& path, std::string_view text, FileMode mode);

// Removes the file (or an empty folder). Where `path` is a symbolic link (also a chain of
// them), the file it leads to is removed and the link stays, as replace_file() writes there.
// Nothing reachable there (also a dangling or looping link) is no error; true when a file
// was removed.
Result<bool> remove_file(const std::filesystem::path& path);

// Creates the folder and its missing parents; an existing folder is no error.
Status create_dirs(const std::filesystem::path& dir);

// As create_dirs(), but a folder this call creates at `dir` itself is 0700 whatever the
// umask (parents get the default); an existing folder keeps its mode.
Status create_private_dir(const std::filesystem::path& dir);

}  // namespace kelvo_client::support
