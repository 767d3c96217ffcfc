// shell/instance_name.h - what one running copy of the application is known by: its id on the
// session bus and its lock file's name, both derived from the settings and data folders it
// runs on, so each set of settings has one running copy and other settings run beside it.
//
//   InstanceName name = instance_name("example.kelvo.app", folders, default_folders);
//   // default folders: {"example.kelvo.app", "instance.lock"}
//   // any others:      {"example.kelvo.app.settings_<16 hex digits>", "instance-<same>.lock"}
//
// The default folders keep the plain id, so the installed application is found as it always
// was. The folders are compared as given (lexically normalised): resolving links is the
// caller's part (resolved_instance_folders()). Pure except resolved_instance_folders().
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::shell {

struct InstanceFolders {
  std::filesystem::path config;  // the settings folder
  std::filesystem::path data;    // the data folder (credentials, index)
  friend bool operator==(const InstanceFolders&, const InstanceFolders&) = default;
};

struct InstanceName {
  std::string app_id;
  std::string lock_file;  // a file name, in the runtime folder's "kelvo"
  friend bool operator==(const InstanceName&, const InstanceName&) = default;
};

// instance_name() - `base_id` and "instance.lock" when `folders` are `defaults` (or when
// either is unknown), else names that hash both folders (SHA-256, its first 64 bits).
InstanceName instance_name(std::string_view base_id, const std::optional<InstanceFolders>& folders,
                           const std::optional<InstanceFolders>& defaults);

// resolved_instance_folders() - the folders the settings and index are read from, as
// kelvo_client::config::Config resolves them, with links resolved; and, as `defaults`, the
// folders the same home gives with no XDG variables set. Creates the data folder (start-up
// would next); none when the folders cannot be told (no home folder).
struct ResolvedFolders {
  std::optional<InstanceFolders> folders;
  std::optional<InstanceFolders> defaults;
};
ResolvedFolders resolved_instance_folders();

}  // namespace app_lib::shell
