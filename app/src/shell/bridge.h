// shell/bridge.h - the wire form of the page <-> native bridge (no GTK here).
//
// The script message handler "kelvo" lives in the isolated script world kBridgeWorld, and the
// only script of that world is relay_script(), injected into the top frame alone: page
// scripts (of any frame) never see the handler. The relay takes a "kelvo-call" DOM event on
// the top window whose detail is the JSON text {"id": N, "message": WIRE}, accepts it with
// preventDefault() and answers with a "kelvo-reply" event whose detail is the JSON text
// {"id": N, "reply": TEXT} (or {"id": N, "error": TEXT} when the post itself failed).
// WIRE is {"cmd": NAME, "args": {...}}; TEXT is {"ok": true, "value": <json>} or
// {"ok": false, "error": "text"}.
// Events reach the page as a "kelvo-event" DOM event whose detail is {event, payload}.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace app_lib::shell {

inline constexpr std::string_view kHandlerName = "kelvo";
inline constexpr std::string_view kBridgeWorld = "kelvo-bridge";

// The isolated world's script: relays calls of the app's own top-frame document to the
// handler; it does nothing in a subframe or on any other origin. `dev_origin`, when not
// empty, is the development server's origin (dev_server.h), relayed as the app's own.
std::string relay_script(std::string_view dev_origin = {});

struct BridgeCall {
  std::string cmd;
  std::string args_json;  // the "args" object exactly as the page wrote it; "{}" when absent
};

// parse_call() - fails with "Invalid bridge message: <reason>" when the text is not a JSON
// object with a string "cmd" and (when present) an object "args".
kelvo_client::support::Result<BridgeCall> parse_call(std::string_view text);

// ok_reply() - wraps the result where it lies: a result may be a whole page.
std::string ok_reply(std::string value_json);
std::string error_reply(std::string_view text);

// The script that delivers one event to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// picked_paths_reply() - the folder picker's answer: the path (or, for `multiple`, the list
// of paths; null when nothing was chosen) as JSON text. A path that is not UTF-8 cannot
// cross the bridge without loss, so the whole answer is refused with the reason.
kelvo_client::support::Result<std::string> picked_paths_reply(std::span<const std::string> paths, bool multiple);

// home_dir_reply() - the home folder as a JSON string. A path that is not UTF-8 is refused
// with the reason: the interface then shows folders in full rather than shortened wrongly.
kelvo_client::support::Result<std::string> home_dir_reply(std::string_view home);

// A JSON string literal of `text` ("\"a\\\"b\""); text that is not UTF-8 gets replacement
// characters so a reply can always be written.
std::string json_string(std::string_view text);

}  // namespace app_lib::shell
