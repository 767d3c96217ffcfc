// shell/app_context.h - everything fixed when the application is built, read once at start.
//
//   KELVO_TRY_ASSIGN(AppContext ctx, build_app_context());
//
// Product data, the main window's settings, the updater section and the permission set come
// from app/config (compiled in through config_assets()); the interface's files from
// interface_assets(). Immutable once built; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/asset_table.h"
#include "shell/permissions.h"
#include "support/error.h"
#include "support/json.h"

namespace app_lib::shell {

struct Product {
  std::string name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;

  static constexpr std::string_view kJsonName = "Product";
  static constexpr auto json_fields();
};

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the app origin
  std::string title;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t min_width = 0;
  std::int32_t min_height = 0;
  bool center = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool drag_drop_enabled = false;

  static constexpr std::string_view kJsonName = "WindowConfig";
  static constexpr auto json_fields();
};

struct AppConfig {
  Product product;
  WindowConfig window;
  kelvo_client::support::json::Value updater;  // handed to the updater as it stands

  static constexpr std::string_view kJsonName = "AppConfig";
  static constexpr auto json_fields();
};

struct AppContext {
  AppConfig config;
  Capability capability;
  const AssetTable* assets = nullptr;
  std::string tray_icon_png;  // decoded
};

// build_app_context() - parses the compiled-in configuration. Fails only on a corrupt build
// ("Failed to parse application configuration", "Failed to parse permission set", an asset
// that does not decode).
Result<AppContext> build_app_context();

// The same from given texts and tables, for tests.
Result<AppContext> build_app_context(const AssetTable& config, const AssetTable& assets);

}  // namespace app_lib::shell
