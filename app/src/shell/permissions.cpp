/*
 * Decides whether a caller may run a named command under one capability. The caller's frame,
 * origin and window are tested first, and the name matters only once they pass. Names containing a
 * dot must also be listed in the capability's permissions, while others need no entry.
 */
#include "shell/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <fmt/format.h>

#include "support/json.h"

namespace app_lib::shell {

namespace j = kelvo_client::support::json;

constexpr auto Capability::json_fields() {
  return std::tuple{j::required("identifier", &Capability::identifier),
                    j::defaulted("description", &Capability::description), j::required("windows", &Capability::windows),
                    j::required("context", &Capability::context), j::required("permissions", &Capability::permissions)};
}

bool is_framework_operation(std::string_view name) { return name.find('.') != std::string_view::npos; }

namespace {

bool window_matches(const Capability& capability, std::string_view label) {
  // fnmatch() needs terminated text, which a string_view does not promise. With flags 0, "*"
  // matches any label.
  std::string l(label);
  return std::any_of(capability.windows.begin(), capability.windows.end(),
                     [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), l.c_str(), 0) == 0; });
}

// "local" is the app's own content; no other context is ever granted.
bool context_matches(const Capability& capability, const Caller& caller, const Trust& trust) {
  return capability.context == "local" && is_trusted_origin(caller.origin, trust);
}

}  // namespace

bool is_trusted_origin(std::string_view origin, const Trust& trust) {
  // Whole origins are compared exactly, so another port or scheme is another origin.
  return origin == kAppOrigin || (trust.dev_origin && origin == *trust.dev_origin);
}

// An empty result means allowed; otherwise it holds the refusal, worded alike whichever test
// failed.
std::optional<std::string> check(const Capability& capability, std::string_view name, const Caller& caller,
                                 const Trust& trust) {
  std::string refusal = fmt::format("Command {} not allowed by ACL", name);
  if (!caller.top_frame || !context_matches(capability, caller, trust) || !window_matches(capability, caller.window)) {
    return refusal;
  }
  if (!is_framework_operation(name)) return std::nullopt;
  bool granted =
      std::find(capability.permissions.begin(), capability.permissions.end(), name) != capability.permissions.end();
  if (!granted) return refusal;
  return std::nullopt;
}

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

kelvo_client::support::Result<Capability> parse_capability(std::string_view json_text) {
  return j::from_str<Capability>(json_text).context("Failed to parse permission set");
}

}  // namespace app_lib::shell
