/*
 * Reads, creates and replaces files under one folder, with lookups anchored at the descriptor that
 * open() obtained. beneath() turns an interface path into a relative one, which the other methods
 * pass to open_beneath(), where the kernel confines the lookup. Where the last name must not be
 * followed, or is yet to be created, the parent is opened that way and an *at call works on the
 * bare name. Failures travel as FsError values carrying the errno.
 */
#include "commands/confined_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "support/utf8.h"

namespace app_lib::commands {

namespace fs = std::filesystem;
using kelvo_client::support::UniqueFd;

namespace {

// A path made of its normal components only ("." for the folder itself).
fs::path dot_if_empty(fs::path p) { return p.empty() ? fs::path(".") : p; }

// Lexically strips `base` from the absolute `p`; none when `p` does not lie under it.
std::optional<fs::path> strip_base(const fs::path& p, const fs::path& base) {
  // With base "/p/site", "/p/site/a.md" gives "a.md" and the base itself gives ".", while
  // "/p/other" gives "../other" and is rejected. Whole components are compared, so "/p/site2" does
  // not pass as lying under the base.
  fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// Returns the errno instead of leaving it in the global, and describes a link itself rather than
// its target, which replace_text relies on to detect links.
int stat_at(int dirfd, const char* name, struct stat& st) {
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The counter is shared by all threads and the generator is per thread; a name that still collides
// is caught by O_EXCL in replace_text.
std::string temp_name(const fs::path& name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}.{:x}{:x}.kelvo-tmp", name.string(), random(), counter.fetch_add(1));
}

// write() may take only part of the text: if 100 of 150 bytes go out, the loop continues with the
// remaining 50.
FsResult<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FsError{errno});
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string FsError::text() const {
  // Handled first because -1 is no system error number and has no system wording.
  if (err == kInvalidUtf8) return "stream did not contain valid UTF-8";
  return kelvo_client::support::os_error_text(err);
}

kelvo_client::support::Result<ConfinedFolder> ConfinedFolder::open(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return kelvo_client::support::os_error(errno);
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return kelvo_client::support::os_error(ec.value());
  return ConfinedFolder(std::move(fd), folder, std::move(canonical));
}

std::optional<fs::path> ConfinedFolder::beneath(std::string_view path) const {
  fs::path p{std::string(path)};
  if (!p.is_absolute()) return dot_if_empty(std::move(p));
  fs::path normal = p.lexically_normal();
  // The interface may use either spelling. If the stored "/home/site" is a link to "/data/site",
  // then "/data/site/a.md" fails here and becomes "a.md" through the canonical form below.
  if (auto rel = strip_base(normal, stored_.lexically_normal())) return rel;
  return strip_base(normal, canonical_);
}

FsResult<UniqueFd> ConfinedFolder::open_beneath(const fs::path& rel, int flags) const {
  // Zeroed because openat2 rejects a nonzero mode without O_CREAT; this helper therefore only
  // opens what already exists.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere in the tree raced the lookup; the kernel asks for a retry.
  for (int attempt = 0; attempt < 8; ++attempt) {
    long fd = ::syscall(SYS_openat2, fd_.get(), dot_if_empty(rel).c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(FsError{errno});
  }
  // Eight interrupted or raced lookups end as EAGAIN, even if the last one failed with EINTR.
  return std::unexpected(FsError{EAGAIN});
}

FsResult<UniqueFd> ConfinedFolder::open_file(const fs::path& rel) const {
  // O_NONBLOCK: a named pipe in place of a source must not hang the command in open().
  auto fd = open_beneath(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  // The type is taken from the open descriptor, not the path, so the object checked is the one
  // read later, even if the name is swapped meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(FsError{errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(FsError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError{EINVAL});
  return fd;
}

FsResult<std::string> ConfinedFolder::read_text(const UniqueFd& file) {
  std::string text;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FsError{errno});
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // Checked once the whole text is there, since a multi-byte character may be split between two 64
  // KiB reads.
  if (!kelvo_client::support::utf8::is_valid(text)) return std::unexpected(FsError{FsError::kInvalidUtf8});
  return text;
}

FsResult<bool> ConfinedFolder::entry_exists(const fs::path& rel) const {
  fs::path name = rel.filename();
  if (name.empty() || name == "." || name == "..") return true;
  auto parent = open_beneath(dot_if_empty(rel.parent_path()), O_PATH | O_DIRECTORY);
  if (!parent) {
    // A missing parent, or a file in its place, means the entry cannot exist. Other errors, such
    // as EXDEV, are passed on so that a refusal is not mistaken for absence.
    if (parent.error().err == ENOENT || parent.error().err == ENOTDIR) return false;
    return std::unexpected(parent.error());
  }
  struct stat st {};
  int err = stat_at(parent->get(), name.c_str(), st);
  if (err == ENOENT) return false;
  if (err != 0) return std::unexpected(FsError{err});
  return true;
}

FsResult<fs::path> ConfinedFolder::follow_final_link(const fs::path& rel) const {
  // O_PATH needs no read permission on the target and follows the final link; a dangling link
  // inside the folder ends here with ENOENT.
  auto fd = open_beneath(rel, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  // Where the descriptor ended up, as the kernel names it.
  std::array<char, PATH_MAX> buffer;
  std::string proc = fmt::format("/proc/self/fd/{}", fd->get());
  ssize_t n = ::readlink(proc.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(FsError{errno});
  // readlink() cuts a long path without an error, so a full buffer has to count as too long.
  if (static_cast<std::size_t>(n) >= buffer.size()) return std::unexpected(FsError{ENAMETOOLONG});
  fs::path resolved(std::string(buffer.data(), static_cast<std::size_t>(n)));
  auto inside = strip_base(resolved, canonical_);
  if (!inside && resolved != canonical_) return std::unexpected(FsError{EXDEV});
  return dot_if_empty(inside.value_or(fs::path()));
}

FsResult<void> ConfinedFolder::check_ancestors(const fs::path& dir) const {
  // Goes upward: for "a/b/c" with only "a" present, two lookups give ENOENT and the third
  // succeeds. Stopping at "." matters, because its parent is "." again and the loop would not end.
  for (fs::path d = dot_if_empty(dir);; d = dot_if_empty(d.parent_path())) {
    auto fd = open_beneath(d, O_PATH | O_DIRECTORY);
    // ENOTDIR: the entry exists beneath but is no folder; creating below it fails later.
    if (fd || fd.error().err == ENOTDIR) return {};
    if (fd.error().err != ENOENT || d == ".") return std::unexpected(fd.error());
  }
}

FsResult<void> ConfinedFolder::create_dirs(const fs::path& dir) const {
  fs::path prefix;
  for (const fs::path& component : dir) {
    if (component == ".") continue;
    fs::path next = prefix / component;
    auto fd = open_beneath(next, O_PATH | O_DIRECTORY);
    if (!fd && fd.error().err == ENOENT) {
      auto parent = open_beneath(dot_if_empty(prefix), O_PATH | O_DIRECTORY);
      if (!parent) return std::unexpected(parent.error());
      // EEXIST is accepted because another thread or process may have just made the entry; the
      // confined lookup that follows decides whether it is a usable folder.
      if (::mkdirat(parent->get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(FsError{errno});
      }
      fd = open_beneath(next, O_PATH | O_DIRECTORY);
    }
    if (!fd) return std::unexpected(fd.error());
    prefix = std::move(next);
  }
  return {};
}

FsResult<void> ConfinedFolder::replace_text(const fs::path& rel, std::string_view text) const {
  fs::path name = rel.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(FsError{EISDIR});
  auto parent = open_beneath(dot_if_empty(rel.parent_path()), O_RDONLY | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error());

  struct stat st {};
  int err = stat_at(parent->get(), name.c_str(), st);
  if (err != 0 && err != ENOENT) return std::unexpected(FsError{err});
  bool exists = err == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // The link stays; the file it leads to (beneath the folder) is what gets replaced.
    auto target = follow_final_link(rel);
    if (!target) return std::unexpected(target.error());
    // The target is already fully resolved, so the second call normally meets a plain file and
    // goes no deeper.
    return replace_text(*target, text);
  }
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(FsError{EISDIR});

  std::string temp = temp_name(name);
  // O_EXCL refuses a name already taken. Replacing a file starts at 0600, so the new text is not
  // readable by others before the old permission bits are applied.
  UniqueFd out(::openat(parent->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        exists ? 0600 : 0666));
  if (!out) return std::unexpected(FsError{errno});
  auto fail = [&](int e) -> FsResult<void> {
    ::unlinkat(parent->get(), temp.c_str(), 0);
    return std::unexpected(FsError{e});
  };
  if (auto written = write_all(out.get(), text); !written) return fail(written.error().err);
  // Set explicitly because the umask does not affect fchmod(), and after writing because a write
  // can clear set-id bits. The mask drops the file type: 0100644 becomes 0644.
  if (exists && ::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fdatasync(out.get()) != 0) return fail(errno);
  out = UniqueFd();
  // Both names are in one folder, so the rename is atomic: a reader opening the name gets the old
  // text or the new, not a mixture.
  if (::renameat(parent->get(), temp.c_str(), parent->get(), name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace app_lib::commands
