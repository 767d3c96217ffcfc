// shell/permissions.h - which framework operations the page may call, and from where.
//
//   Caller c{.window = "main", .top_frame = true, .origin = "kelvo://app"};
//   if (auto refusal = check(set, "window.set_title", c)) reply_error(*refusal);
//
// The set is data (app/config/permissions.json): one capability naming the granted
// operations by full name ("dialog.open"), the window patterns it applies to and the
// execution context ("local": only the app's own origin). Framework operations carry a "."
// in their name; the program's own commands carry none and need no grant, but they too are
// answered only for the top frame of a granted window showing the app's origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace app_lib::shell {

inline constexpr std::string_view kAppOrigin = "kelvo://app";

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;      // glob patterns over window labels
  std::string context;                   // "local"
  std::vector<std::string> permissions;  // full operation names

  static constexpr std::string_view kJsonName = "Capability";
  static constexpr auto json_fields();
};

// Where a call comes from.
struct Caller {
  std::string window;  // the window's label
  bool top_frame = false;
  std::string origin;  // scheme://host of the frame's page, e.g. "kelvo://app"
};

// The origins whose pages count as the app's own ("local"): kAppOrigin always, and in a
// development session the dev server's exact origin (see dev_server.h), never otherwise.
struct Trust {
  std::optional<std::string> dev_origin;
};

bool is_framework_operation(std::string_view name);

// check() - nothing when the call may proceed, else the text the page is refused with:
// "Command {name} not allowed by ACL".
std::optional<std::string> check(const Capability& capability, std::string_view name, const Caller& caller,
                                 const Trust& trust = {});

// is_trusted_origin() - kAppOrigin, or exactly the dev origin of `trust` when it has one.
bool is_trusted_origin(std::string_view origin, const Trust& trust);

// The origin part ("scheme://host[:port]") of an address; empty when it has none.
std::string origin_of(std::string_view uri);

kelvo_client::support::Result<Capability> parse_capability(std::string_view json_text);

}  // namespace app_lib::shell
