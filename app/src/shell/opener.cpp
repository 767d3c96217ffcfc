#include "shell/opener.h"

#include <glib.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

namespace app_lib::shell {

using kelvo_client::support::Error;
using kelvo_client::support::Status;

bool may_open(std::string_view address) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // A line break would let one address pose as two in anything that reads them by line.
  if (address.find_first_of("\r\n") != std::string_view::npos) return false;
  return std::regex_search(address.begin(), address.end(), pattern);
}

namespace {

// The address as a refusal names it: a query or fragment may carry a secret (the account
// page's access token), and a line break would start a log line of the page's choosing.
std::string_view shown(std::string_view address) { return address.substr(0, address.find_first_of("?#\r\n")); }

}  // namespace

Status open_address(std::string_view address, const std::optional<std::string>& record_to) {
  if (!may_open(address)) return Error(fmt::format("Not allowed to open {}", shown(address)));
  if (record_to) {
    std::ofstream out(*record_to, std::ios::app);
    out << address << '\n';
    if (!out) return Error(fmt::format("Failed to record opened address in {}", *record_to));
    return {};
  }
  std::string owned(address);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), owned.data(), nullptr};
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    return Error(fmt::format("Failed to start xdg-open: {}", error->message));
  }
  return {};
}

}  // namespace app_lib::shell
