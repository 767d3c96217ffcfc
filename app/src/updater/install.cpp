/*
 * Replaces an installed executable with one member of a gzip-compressed tar held in memory. The
 * member is unpacked into a temporary folder beside the target, given its final mode, synced, and
 * then renamed over the target. Before that rename the target is only read, so a failure or a stop
 * request up to then leaves it as it was. Sizes are checked twice, as the headers declare them and
 * again while blocks are copied.
 */
#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <ranges>

#include <fmt/format.h>

#include "support/debug.h"
#include "support/files.h"

namespace app_lib::updater {

namespace fs = std::filesystem;
using kelvo_client::support::debug_path;
using kelvo_client::support::Error;
using kelvo_client::support::os_error_text;
using kelvo_client::support::Status;
using kelvo_client::support::UniqueFd;

namespace {

// Readers and writers are both plain `archive` pointers but need different free calls, so each
// gets its own deleter and unique_ptr type.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReadFree>;
using ArchiveWriter = std::unique_ptr<archive, WriteFree>;

// A private folder that goes with everything in it when the install ends.
class TempFolder {
 public:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // The error_code overload reports a failed removal here, where it is ignored, instead of
    // throwing from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The name as the archive gives it, without leading "./".
std::string_view plain_name(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

// Whole parts are compared, so "a..b/c" passes, while "a/../b" is refused even though it would
// resolve inside the folder.
bool escapes(std::string_view name) {
  if (name.starts_with('/')) return true;
  return std::ranges::any_of(name | std::views::split('/'),
                             [](auto part) { return std::string_view(part.begin(), part.end()) == ".."; });
}

// libarchive keeps the error text on the handle whose call failed, so pass the reader for read
// errors and the writer for write errors.
Error unpack_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(fmt::format("Update archive could not be unpacked: {}", text != nullptr ? text : "unknown error"));
}

Error member_too_large(const InstallOptions& options) {
  return Error(
      fmt::format("Update archive member {} is larger than {} bytes", options.member, options.max_member_bytes));
}

// The furthest byte the member's sparse map reaches; 0 when it has none.
std::uint64_t sparse_end(archive_entry* entry) {
  std::uint64_t end = 0;
  if (archive_entry_sparse_reset(entry) <= 0) return 0;
  la_int64_t offset = 0;
  la_int64_t length = 0;
  while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK) {
    // A negative value makes the map unusable; the largest number is answered so that the caller's
    // size comparison refuses it. Two non-negative 64-bit signed values always fit in the unsigned
    // sum below.
    if (offset < 0 || length < 0) return std::numeric_limits<std::uint64_t>::max();
    end = std::max(end, static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length));
  }
  return end;
}

Status copy_member(archive* in, archive_entry* entry, const fs::path& dest, const InstallOptions& options) {
  // A sparse file may store few bytes and still reach far: 1 KB of data placed at 5 GB makes a 5
  // GB file. This is refused before anything is created on disk.
  if (sparse_end(entry) > options.max_member_bytes) return member_too_large(options);
  ArchiveWriter out(archive_write_disk_new());
  if (!out) return Error("Update archive could not be unpacked: out of memory");
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  // The entry's own path and permissions are replaced, so the file lands at `dest` with no access
  // for group or others until install_archive sets the final mode.
  archive_entry_set_pathname(entry, dest.c_str());
  archive_entry_set_perm(entry, 0700);
  if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return unpack_error(out.get());
  std::uint64_t written = 0;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return unpack_error(in);
    // Both the bytes written and the end of the block are bounded. With a limit of 100, a first
    // block of 10 bytes at offset 95 ends at 105 and is refused, though only 10 bytes were
    // counted.
    written += size;
    // The declared size was checked; a block reaching past the bound is refused all the same.
    if (offset < 0 || written > options.max_member_bytes ||
        static_cast<std::uint64_t>(offset) + size > options.max_member_bytes) {
      return member_too_large(options);
    }
    if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return unpack_error(out.get());
  }
  // Errors that show only when the file is completed surface here; the writer's deleter would
  // discard them.
  if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return unpack_error(out.get());
  return {};
}

// Unpacks the one member into `folder`; answers its path there.
kelvo_client::support::Result<fs::path> unpack_member(std::string_view data, const fs::path& folder,
                                                      const InstallOptions& options) {
  ArchiveReader in(archive_read_new());
  if (!in) return Error("Update archive could not be unpacked: out of memory");
  // Only the gzip filter and the tar format are enabled, so a zip, for instance, ends in an unpack
  // error.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK) return unpack_error(in.get());

  fs::path dest = folder / options.member;
  bool found = false;
  std::uint64_t declared_total = 0;
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  // A warning still yields a usable entry, so the walk goes on; after the loop, r tells the end of
  // the archive from a failure.
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = plain_name(raw != nullptr ? raw : "");
    if (escapes(name)) return Error(fmt::format("Update archive member escapes its folder: {}", name));
    // Sizes are judged as declared, before a byte of the entry is read, skipped or written.
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const std::uint64_t size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
    // Skipped entries count too, since passing over them still means decompressing them. With a
    // limit of 100, entries of 60 and 50 bytes are refused at the second header.
    declared_total += size;
    const bool over_total = declared_total > options.max_unpacked_bytes;
    auto too_much = [&] {
      return Error(fmt::format("Update archive unpacks to more than {} bytes", options.max_unpacked_bytes));
    };
    if (name != options.member) {
      if (over_total) return too_much();
      continue;
    }
    // The walk goes on after the member was copied, so a later duplicate fails the whole install.
    // "./x" and "x" count as the same name.
    if (found) return Error(fmt::format("Update archive holds {} more than once", options.member));
    // A hard link can carry the regular file type, so its link target is looked at as well.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return Error(fmt::format("Update archive member {} is not a regular file", options.member));
    }
    if (size > options.max_member_bytes) return member_too_large(options);
    if (over_total) return too_much();
    found = true;
    // copy_member changes the entry's path, and `name` points into the entry, so `name` must not
    // be used after this call.
    KELVO_TRY(copy_member(in.get(), entry, dest, options));
  }
  if (r != ARCHIVE_EOF) return unpack_error(in.get());
  if (!found) return Error(fmt::format("Update archive holds no {}", options.member));
  return dest;
}

Error os_failure(std::string_view what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, debug_path(path), os_error_text(err)));
}

}  // namespace

Status install_archive(std::string_view archive, const fs::path& target, const InstallOptions& options,
                       std::stop_token stop) {
  fs::path folder = target.parent_path();
  // The folder sits beside the target so that the final rename stays on one file system, where it
  // can replace the file in one step. mkdtemp fills in the X's in place, so `pattern` then holds
  // the real path.
  std::string pattern = (folder / ".kelvo-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return os_failure("Cannot write to the install folder", folder, errno);
  TempFolder temp(pattern);

  KELVO_TRY_ASSIGN(fs::path unpacked, unpack_member(archive, temp.path(), options));

  // The new executable keeps the permissions the installed one has.
  mode_t mode = 0755;
  // The mask drops the file type bits: a target of mode 0750 gives 0750. A target that cannot be
  // examined, such as a missing one on a first install, leaves 0755.
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  UniqueFd fd(::open(unpacked.c_str(), O_RDONLY | O_CLOEXEC));
  // The contents are synced before the rename, so that a crash soon after does not leave the
  // target's name on a file whose data never reached the disk.
  if (!fd || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    return os_failure("Cannot write to the install folder", folder, errno);
  }
  // The last moment a cancel can still keep the installed executable.
  if (stop.stop_requested()) return Error(std::string(kCancelledBeforeInstall));
  // A process still running the old executable keeps its open file; only the name moves to the new
  // one.
  if (::rename(unpacked.c_str(), target.c_str()) != 0) return os_failure("Cannot replace", target, errno);
  return {};
}

}  // namespace app_lib::updater
