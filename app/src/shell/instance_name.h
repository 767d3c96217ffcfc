// shell/instance_name.h - what one running copy of the application is known by: for each of
// its two folders (settings, data), an id on the session bus and a lock file's name, so that a
// launch sharing either folder with a running copy meets that copy, and only launches on two
// other folders run beside it.
//
//   InstanceName name = instance_name("example.kelvo.app", folders, default_folders);
//   // default settings folder: config {"example.kelvo.app", "instance.lock"}
//   // other settings folder:   config {"example.kelvo.app.config_<16 hex>", "instance-config-<same>.lock"}
//   // default data folder:     data   {"example.kelvo.app.data", "instance-data.lock"}
//   // other data folder:       data   {"example.kelvo.app.data_<16 hex>", "instance-data-<same>.lock"}
//
// The default settings folder keeps the plain id, so the installed application is found as it
// always was. The folders are compared as given (lexically normalised): resolving links is the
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

// One folder's claim: the copy running on it owns `app_id` on the bus and holds `lock_file`.
struct FolderClaim {
  std::string app_id;
  std::string lock_file;  // a file name, in the runtime folder's "kelvo"
  friend bool operator==(const FolderClaim&, const FolderClaim&) = default;
};

struct InstanceName {
  FolderClaim config;
  FolderClaim data;
  friend bool operator==(const InstanceName&, const InstanceName&) = default;
};

// instance_name() - the default names for a folder equal to its default (and for both when
// either argument is unknown), else names that hash that folder alone (SHA-256, its first
// 64 bits).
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
