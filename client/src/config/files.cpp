/*
 * Reads and replaces whole files and reports failures as values. replace_file drives TempFile in a
 * fixed order: create, set the permission bits, write, then commit, which syncs, closes and
 * renames. A failure at any step returns early and leaves the cleanup to the TempFile destructor,
 * so the target changes only with the final rename.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "support/fd.h"
#include "support/utf8.h"

namespace kelvo_client::config {

namespace fs = std::filesystem;
using support::Error;
using support::os_error;
using support::Result;
using support::Status;

Error io_error(const std::error_code& ec) {
  // On POSIX both categories carry errno values; a number from another category would be given the
  // wrong system message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return Error(ec.message());
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // fs::status follows links, so a link whose target is missing counts as absent.
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

Result<std::string> read_text_file(const fs::path& path) {
  KELVO_TRY_ASSIGN(std::string out, support::read_file_bytes(path));
  if (!support::utf8::is_valid(out)) return Error("stream did not contain valid UTF-8");
  return out;
}

namespace {

// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // The members tell what is left to undo: after a failed fsync both are still set, after a failed
  // rename only path_ is, and after a successful commit neither.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // O_EXCL refuses a name that already exists, so a clash only draws another random number, up to
  // 16 times; other errors end the loop at once. The name lies beside the target because rename
  // cannot cross file systems.
  Status create(const fs::path& target, mode_t mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path candidate =
          target.parent_path() / fmt::format(".{}.tmp-{}-{:x}", target.filename().string(), ::getpid(), rng());
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        path_ = candidate;
        return {};
      }
      if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
  }

  Status write_all(std::string_view text) {
    while (!text.empty()) {
      // write may take fewer bytes than asked: if it takes 4 of 10, the next pass sends the other
      // 6.
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status chmod(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return os_error(errno);
    return {};
  }

  Status commit(const fs::path& target) {
    // The bytes must be on disk before the rename makes them the file.
    if (::fsync(fd_) != 0) return os_error(errno);
    // fd_ is given up before close, so the destructor cannot close the same number again after
    // another thread has been handed it.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_error(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return os_error(errno);
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

}  // namespace

Status replace_file(const fs::path& path, std::string_view text, FileMode mode) {
  mode_t create_mode = 0666;
  std::optional<mode_t> final_mode;
  switch (mode) {
    case FileMode::OwnerOnly:
      create_mode = 0600;
      final_mode = 0600;
      break;
    case FileMode::KeepOrDefault: {
      struct stat st{};
      // A failed stat leaves final_mode empty, and a new file then gets 0666 less the umask. An
      // existing 0640 file passes 0640 on to its successor.
      if (::stat(path.c_str(), &st) == 0) final_mode = st.st_mode & 07777;
      break;
    }
  }
  TempFile tmp;
  KELVO_TRY(tmp.create(path, create_mode));
  // The umask may only narrow the creation mode; fchmod makes the bits exact.
  if (final_mode) KELVO_TRY(tmp.chmod(*final_mode));
  KELVO_TRY(tmp.write_all(text));
  return tmp.commit(path);
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error(ec);
  return {};
}

}  // namespace kelvo_client::config
