/*
 * Decides whether the interface loads from a development server and, if so, from which origin. The
 * environment value is first screened for being empty or for a release build, then taken apart
 * into scheme, host and port. An absent server is a successful empty result, while a malformed
 * address is an error, so callers must tell the two apart.
 */
#include "shell/dev_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "support/debug.h"
#include "support/log.h"

namespace app_lib::shell {

namespace log = kelvo_client::support::log;
using kelvo_client::support::Error;
using kelvo_client::support::Result;

namespace {

constexpr std::string_view kLogTarget = "app_lib::shell";
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"localhost", "127.0.0.1", "[::1]"};

bool is_port(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The order matters: empty text already fails in from_chars, so front() is never reached on it.
  // Requiring the parse to end at the last character refuses "5173/x", and "05173" falls to the
  // leading zero test.
  return ec == std::errc{} && end == text.data() + text.size() && text.front() != '0' && port >= 1 && port <= 65535;
}

}  // namespace

bool dev_server_disabled_in_build() { return KELVO_RELEASE != 0; }

Result<std::optional<DevServer>> parse_dev_server(std::string_view value, bool release_build) {
  if (value.empty() || release_build) return std::optional<DevServer>();
  auto refused = [&] {
    return Error(
        fmt::format("{} must be an http address on this machine with a port, such as "
                    "http://localhost:5173/ (got {})",
                    kDevServerVariable, kelvo_client::support::debug_str(value)));
  };
  constexpr std::string_view kScheme = "http://";
  if (!value.starts_with(kScheme)) return refused();
  std::string_view authority = value.substr(kScheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  // The port follows the last colon; an IPv6 host keeps its own colons inside brackets.
  std::size_t colon = authority.rfind(':');
  // For "[::1]" without a port the last colon lies inside the brackets, and the bracket after it
  // gives that away.
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return refused();
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  bool loopback = std::find(kLoopbackHosts.begin(), kLoopbackHosts.end(), host) != kLoopbackHosts.end();
  if (!loopback || !is_port(port)) return refused();
  // Rebuilt without the trailing slash, so both spellings of an address give the same origin.
  std::string origin = fmt::format("{}{}", kScheme, authority);
  return std::optional<DevServer>(DevServer{origin, origin + "/"});
}

Result<std::optional<DevServer>> dev_server_from_env() {
  const char* value = std::getenv(std::string(kDevServerVariable).c_str());
  if (value == nullptr || *value == '\0') return std::optional<DevServer>();
  if (dev_server_disabled_in_build()) {
    log::warn(kLogTarget, "{} ignored: a release build shows only its embedded interface", kDevServerVariable);
    return std::optional<DevServer>();
  }
  // A non-empty value with release_build false yields a server or an error, so the dereference
  // below always has a value.
  KELVO_TRY_ASSIGN(std::optional<DevServer> server, parse_dev_server(value, false));
  log::info(kLogTarget, "Loading the interface from the development server {}", server->start_uri);
  return server;
}

}  // namespace app_lib::shell
