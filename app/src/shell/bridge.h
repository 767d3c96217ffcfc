// shell/bridge.h - the wire form of the page <-> native bridge (no GTK here).
//
// The page posts {"cmd": NAME, "args": {...}} as JSON text to the script message handler
// "kelvo" and receives {"ok": true, "value": <json>} or {"ok": false, "error": "text"}.
// Events reach the page as a "kelvo-event" DOM event whose detail is {event, payload}.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace app_lib::shell {

inline constexpr std::string_view kHandlerName = "kelvo";

struct BridgeCall {
  std::string cmd;
  std::string args_json;  // the "args" object exactly as the page wrote it; "{}" when absent
};

// parse_call() - fails with "Invalid bridge message: <reason>" when the text is not a JSON
// object with a string "cmd" and (when present) an object "args".
kelvo_client::support::Result<BridgeCall> parse_call(std::string_view text);

std::string ok_reply(std::string_view value_json);
std::string error_reply(std::string_view text);

// The script that delivers one event to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// A JSON string literal of `text` ("\"a\\\"b\""); text that is not UTF-8 gets replacement
// characters so a reply can always be written.
std::string json_string(std::string_view text);

}  // namespace app_lib::shell
