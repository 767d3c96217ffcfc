#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelvo_client::support {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

StatResult stat_path(const fs::path& path) {
  StatResult r;
  if (::stat(path.c_str(), &r.st) != 0) r.err = errno;
  return r;
}

bool file_exists(const fs::path& path) { return stat_path(path).ok(); }

Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return Error(ec.message());
}

Result<OpenFile> open_regular_file(const fs::path& path) {
  // O_NONBLOCK only matters for the open itself: reads of a regular file never wait on it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> read_file_bytes(const fs::path& path) {
  KELVO_TRY_ASSIGN(OpenFile file, open_regular_file(path));
  std::string out;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> read_text_file(const fs::path& path) {
  KELVO_TRY_ASSIGN(std::string out, read_file_bytes(path));
  if (!utf8::is_valid(out)) return Error("stream did not contain valid UTF-8");
  return out;
}

namespace {

// The file a write to `path` must replace: `path` itself, or the end of its chain of links
// (which may not exist yet). Fails with ELOOP after as many links as the system follows.
Result<fs::path> link_target(fs::path path) {
  constexpr int kMaxLinks = 40;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return io_error(ec);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return os_error(ELOOP);
}

// Owns the temporary file until it has been renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_ = UniqueFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status create(const fs::path& target, mode_t mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path candidate =
          target.parent_path() / fmt::format(".{}.tmp-{}-{:x}", target.filename().string(), ::getpid(), rng());
      UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd) {
        fd_ = std::move(fd);
        path_ = candidate;
        return {};
      }
      if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
  }

  Status write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_.get(), text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status chmod(mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) return os_error(errno);
    return {};
  }

  Status commit(const fs::path& target) {
    // The bytes must be on disk before the rename makes them the file.
    if (::fsync(fd_.get()) != 0) return os_error(errno);
    if (::close(fd_.release()) != 0) return os_error(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return os_error(errno);
    path_.clear();
    return {};
  }

 private:
  UniqueFd fd_;
  fs::path path_;
};

}  // namespace

Status replace_file(const fs::path& path, std::string_view text, FileMode mode) {
  // Renaming over a link would turn it into a plain file and cut off its target.
  KELVO_TRY_ASSIGN(const fs::path target, link_target(path));
  mode_t create_mode = 0666;
  std::optional<mode_t> final_mode;
  switch (mode) {
    case FileMode::OwnerOnly:
      create_mode = 0600;
      final_mode = 0600;
      break;
    case FileMode::KeepOrDefault:
      if (StatResult st = stat_path(target); st.ok()) final_mode = st.st.st_mode & 07777;
      break;
  }
  TempFile tmp;
  KELVO_TRY(tmp.create(target, create_mode));
  // The umask may only narrow the creation mode; fchmod makes the bits exact.
  if (final_mode) KELVO_TRY(tmp.chmod(*final_mode));
  KELVO_TRY(tmp.write_all(text));
  return tmp.commit(target);
}

Result<bool> remove_file(const fs::path& path) {
  // Nothing to be reached there (a dangling or looping link, a folder on the way that cannot
  // be looked into): no file to remove.
  if (!file_exists(path)) return false;
  // The link's target holds what was written through it: removing only the link would leave it.
  KELVO_TRY_ASSIGN(const fs::path target, link_target(path));
  // remove(): an (empty) folder in the file's place goes as std::filesystem::remove would.
  if (std::remove(target.c_str()) == 0) return true;
  if (is_absent_error(errno)) return false;
  return os_error(errno);
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io_error(ec);
  return {};
}

Status create_private_dir(const fs::path& dir) {
  if (dir.has_parent_path()) KELVO_TRY(create_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return os_error(errno);
    // Something is there already: only a folder is fine, and it keeps its mode.
    return create_dirs(dir);
  }
  // The umask may only have narrowed 0700; this makes it exact.
  if (::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

}  // namespace kelvo_client::support
