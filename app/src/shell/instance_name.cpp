#include "shell/instance_name.h"

#include <glib.h>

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

}  // namespace

InstanceName instance_name(std::string_view base_id, const std::optional<InstanceFolders>& folders,
                           const std::optional<InstanceFolders>& defaults) {
  InstanceName plain{std::string(base_id), "instance.lock"};
  if (!folders || !defaults) return plain;
  fs::path config = normal(folders->config);
  fs::path data = normal(folders->data);
  if (config == normal(defaults->config) && data == normal(defaults->data)) return plain;
  // Both folders, each closed by a NUL: no two different pairs give one text.
  std::string key = config.string();
  key.push_back('\0');
  key += data.string();
  key.push_back('\0');
  g_autofree gchar* sum =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size());
  std::string hex = std::string(sum).substr(0, 16);
  // A bus name's element may not start with a digit: the prefix keeps it a letter.
  return InstanceName{plain.app_id + ".settings_" + hex, "instance-" + hex + ".lock"};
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
