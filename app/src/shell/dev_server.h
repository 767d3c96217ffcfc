// shell/dev_server.h - the development address: a build not configured for release can show
// the interface from the Vite dev server (`npm run dev` in ui/, hot reload) instead of the
// embedded assets, when the environment names that server:
//
//   KELVO_DEV_SERVER=http://localhost:5173/ build/app/kelvo
//
// The page it serves gets the bridge, so only an http address on this machine is taken:
// host localhost, 127.0.0.1 or [::1], a port, and no path beyond "/". A release build
// (-DKELVO_RELEASE=ON) ignores the variable: its window shows only the embedded interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace app_lib::shell {

inline constexpr std::string_view kDevServerVariable = "KELVO_DEV_SERVER";

struct DevServer {
  std::string origin;     // "http://localhost:5173": the one origin trusted besides the app's
  std::string start_uri;  // "http://localhost:5173/"

  friend bool operator==(const DevServer&, const DevServer&) = default;
};

// True in a build made with -DKELVO_RELEASE=ON.
bool dev_server_disabled_in_build();

// parse_dev_server() - the value of KELVO_DEV_SERVER read as the rule above says: none when
// it is empty or `release_build`; fails with "KELVO_DEV_SERVER must be an http address on
// this machine with a port, such as http://localhost:5173/ (got \"<value>\")".
kelvo_client::support::Result<std::optional<DevServer>> parse_dev_server(std::string_view value, bool release_build);

// dev_server_from_env() - parse_dev_server() of the environment in this build; logs the
// address when one is taken, and a warning when a release build ignores one.
kelvo_client::support::Result<std::optional<DevServer>> dev_server_from_env();

}  // namespace app_lib::shell
