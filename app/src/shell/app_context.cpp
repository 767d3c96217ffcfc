/*
 * Turns the embedded configuration table into an AppContext. Each text is looked up by key and
 * decoded, then parsed through the json_fields() lists or parse_capability(); the first failure
 * ends the build, so no caller gets a half-filled context. The interface's asset table is only
 * pointed to, not read.
 */
#include "shell/app_context.h"

#include <fmt/format.h>

namespace app_lib::shell {

namespace j = kelvo_client::support::json;
using kelvo_client::support::Error;

// The return type is deduced, so these definitions must stay above the from_str<AppConfig> call
// that uses them; the header only declares them, and another source file could not parse these
// types.
constexpr auto Product::json_fields() {
  return std::tuple{j::required("name", &Product::name),
                    j::required("version", &Product::version),
                    j::required("identifier", &Product::identifier),
                    j::required("description", &Product::description),
                    j::required("package_name", &Product::package_name),
                    j::required("authors", &Product::authors)};
}

constexpr auto WindowConfig::json_fields() {
  return std::tuple{j::required("label", &WindowConfig::label),
                    j::required("url", &WindowConfig::url),
                    j::required("title", &WindowConfig::title),
                    j::required("width", &WindowConfig::width),
                    j::required("height", &WindowConfig::height),
                    j::required("min_width", &WindowConfig::min_width),
                    j::required("min_height", &WindowConfig::min_height),
                    j::defaulted("center", &WindowConfig::center),
                    j::defaulted("resizable", &WindowConfig::resizable),
                    j::defaulted("visible", &WindowConfig::visible),
                    j::defaulted("focus", &WindowConfig::focus),
                    j::defaulted("decorations", &WindowConfig::decorations),
                    j::defaulted("drag_drop_enabled", &WindowConfig::drag_drop_enabled)};
}

constexpr auto AppConfig::json_fields() {
  return std::tuple{j::required("product", &AppConfig::product), j::required("window", &AppConfig::window),
                    j::required("updater", &AppConfig::updater)};
}

namespace {

// A missing key becomes an error that names it, as in "Missing embedded configuration file
// /app.json"; a decode error is passed on unchanged.
Result<std::string> config_text(const AssetTable& table, std::string_view key) {
  const Asset* asset = find_exact(table, key);
  if (asset == nullptr) return Error(fmt::format("Missing embedded configuration file {}", key));
  return decode(*asset);
}

}  // namespace

Result<AppContext> build_app_context(const AssetTable& config, const AssetTable& assets) {
  AppContext ctx;
  KELVO_TRY_ASSIGN(std::string app_json, config_text(config, "/app.json"));
  // The context text is added to parse errors only; a missing or undecodable /app.json has already
  // returned above with its own message.
  KELVO_TRY_ASSIGN(ctx.config, j::from_str<AppConfig>(app_json).context("Failed to parse application configuration"));
  KELVO_TRY_ASSIGN(std::string permissions_json, config_text(config, "/permissions.json"));
  KELVO_TRY_ASSIGN(ctx.capability, parse_capability(permissions_json));
  KELVO_TRY_ASSIGN(ctx.tray_icon_png, config_text(config, "/icons/tray.png"));
  // Borrowed, not copied: the table must outlive the context, so never pass a temporary. A damaged
  // interface file goes unnoticed here and fails when it is decoded for a request.
  ctx.assets = &assets;
  return ctx;
}

Result<AppContext> build_app_context() { return build_app_context(config_assets(), interface_assets()); }

}  // namespace app_lib::shell
