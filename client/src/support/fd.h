// support/fd.h - owners of POSIX file descriptors and folder streams, and the read of a
// whole file through them.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "support/error.h"

namespace kelvo_client::support {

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

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// An open folder stream from opendir(), closed on destruction.
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The file's bytes as they are; a failed open or read gives os_error() of its errno.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace kelvo_client::support
