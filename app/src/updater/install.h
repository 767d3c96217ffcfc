// updater/install.h - puts the executable of a verified update archive in place.
//
//   KELVO_TRY(install_archive(verified_bytes, "/opt/kelvo/kelvo", {.member = "kelvo"}));
//
// The archive (tar.gz) is read from memory with libarchive. Only the member named
// `member` (at the top level, "./" allowed) is taken; an archive with a member that is
// absolute or climbs with "..", or where that member is not one regular file, is refused
// whole. The member is written with libarchive's secure extraction flags into a private
// (0700) temporary folder created in the target's own folder, so the final step is one
// rename on the same file system: the running executable is replaced at once or not at
// all, and the temporary folder is removed either way. The new file takes the old one's
// permission bits. Nothing asks for more rights: a folder the user cannot write fails.
//
// Sizes are judged by what each entry declares, before any of it is read or written: a
// member's size (for a sparse member its apparent size, which is what lands on disk) must
// stay within `max_member_bytes`, and the sizes of all entries together within
// `max_unpacked_bytes`, which bounds the work of reading through a small archive that
// inflates to a huge one. 512 MiB is several times any executable this product ships.
//
// A stop requested on `stop` up to the moment before the rename leaves the target as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/error.h"

namespace app_lib::updater {

// The failure of an install stopped before the executable was replaced.
inline constexpr std::string_view kCancelledBeforeInstall = "Update cancelled before it was installed";

struct InstallOptions {
  std::string member = "kelvo";
  std::uint64_t max_member_bytes = 512ULL << 20;
  std::uint64_t max_unpacked_bytes = 1ULL << 30;
};

// install_archive() - fails with
//   "Cannot write to the install folder \"<folder>\": <system error>"
//   "Update archive could not be unpacked: <libarchive's text>"
//   "Update archive member escapes its folder: <name>"
//   "Update archive member <member> is not a regular file"
//   "Update archive holds <member> more than once"
//   "Update archive holds no <member>"
//   "Update archive member <member> is larger than N bytes"
//   "Update archive unpacks to more than N bytes"
//   "Cannot replace \"<target>\": <system error>"
//   "Update cancelled before it was installed" (on `stop`)
kelvo_client::support::Status install_archive(std::string_view archive, const std::filesystem::path& target,
                                              const InstallOptions& options, std::stop_token stop = {});

}  // namespace app_lib::updater
