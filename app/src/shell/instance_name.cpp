#include "shell/instance_name.h"

#include <glib.h>

#include <fmt/format.h>

#include <system_error>

#include "config/config.h"

namespace app_lib::shell {

namespace fs = std::filesystem;
using kelvo_client::config::Config;

namespace {

// "a/b/" and "a/b" name one folder.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// Links resolved as far as the path exists, so two spellings of one folder agree.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

// The first 64 bits of the folder's SHA-256, in hex.
std::string folder_hash(const fs::path& folder) {
  const std::string& text = folder.native();
  g_autofree gchar* sum =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
  return std::string(sum).substr(0, 16);
}

// A bus name's element may not start with a digit: the prefix before the hash keeps it a letter.
FolderClaim folder_claim(std::string_view base_id, std::string_view kind, const fs::path& folder) {
  std::string hex = folder_hash(folder);
  return FolderClaim{fmt::format("{}.{}_{}", base_id, kind, hex), fmt::format("instance-{}-{}.lock", kind, hex)};
}

}  // namespace

InstanceName instance_name(std::string_view base_id, const std::optional<InstanceFolders>& folders,
                           const std::optional<InstanceFolders>& defaults) {
  InstanceName name{FolderClaim{std::string(base_id), "instance.lock"},
                    FolderClaim{fmt::format("{}.data", base_id), "instance-data.lock"}};
  if (!folders || !defaults) return name;
  fs::path config = normal(folders->config);
  fs::path data = normal(folders->data);
  if (config != normal(defaults->config)) name.config = folder_claim(base_id, "config", config);
  if (data != normal(defaults->data)) name.data = folder_claim(base_id, "data", data);
  return name;
}

ResolvedFolders resolved_instance_folders() {
  ResolvedFolders out;
  auto config_file = Config::config_path();
  auto data = Config::data_dir();
  if (config_file && data) out.folders = InstanceFolders{resolved(config_file->parent_path()), resolved(*data)};
  if (auto home = Config::home_dirs()) out.defaults = InstanceFolders{resolved(home->config), resolved(home->data)};
  return out;
}

}  // namespace app_lib::shell
