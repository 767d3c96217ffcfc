/*
 * Translates between the page's text messages and the native side, in both directions and without
 * keeping state. A script injected into the page forwards calls, parse_call() splits one into a
 * command and its raw arguments, and the reply builders wrap a JSON value or an error text for the
 * way back. Events travel separately, as a script that dispatches them in the page. Text placed in
 * replies and scripts is quoted by json_string(), while values that are already JSON are spliced
 * in unchanged.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "support/debug.h"
#include "support/json.h"
#include "support/utf8.h"

namespace app_lib::shell {

namespace j = kelvo_client::support::json;
using kelvo_client::support::Error;
using kelvo_client::support::Result;

namespace {

Error invalid(std::string_view reason) { return Error(fmt::format("Invalid bridge message: {}", reason)); }

// Where a member's value starts: past the key's closing quote, the blanks and the colon.
std::size_t value_start(std::string_view text, const j::Member& m) {
  // Relies on key_end lying past the closing quote, since a quote would stop the loop; for `"args"
  // : {}` it skips the three characters " : " and stops at the brace.
  std::size_t i = m.key_end;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == ':')) {
    ++i;
  }
  return i;
}

}  // namespace

Result<BridgeCall> parse_call(std::string_view text) {
  auto parsed = j::parse(text);
  if (!parsed) return invalid(parsed.error().message());
  const j::Node& root = *parsed;
  if (root.kind != j::Node::Kind::Object) return invalid("not an object");
  // A call without `args` gets an empty object, so handlers still receive an object to parse.
  BridgeCall call{{}, "{}"};
  bool has_cmd = false;
  for (const j::Member& m : root.members) {
    if (m.key == "cmd") {
      if (m.value.kind != j::Node::Kind::String) return invalid("`cmd` is not a string");
      call.cmd = m.value.text;
      has_cmd = true;
    } else if (m.key == "args") {
      if (m.value.kind != j::Node::Kind::Object) return invalid("`args` is not an object");
      std::size_t start = value_start(text, m);
      // Cut from the original text rather than written out again from the parsed tree, so number
      // spelling and member order reach the handler as the page sent them.
      call.args_json = std::string(text.substr(start, m.value.end - start));
    }
  }
  if (!has_cmd) return invalid("missing `cmd`");
  return call;
}

// The script checks the page's address on each call, not just at load, and calls preventDefault()
// only once a call is accepted. The caller's numeric id is returned with the reply or error, so
// answers may arrive in any order.
std::string relay_script(std::string_view dev_origin) {
  // Runs before any page script, so the handler and the built-ins it uses are captured
  // untouched; the page cannot reach this world's objects at all.
  constexpr std::string_view kRelay = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kelvo;
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse, stringify = JSON.stringify;
  const devOrigin = DEV_ORIGIN;
  const ownPage = () => (location.protocol === "kelvo:" && location.host === "app") ||
    (devOrigin !== "" && location.origin === devOrigin);
  const answer = (reply) => window.dispatchEvent(new CustomEvent("kelvo-reply", { detail: stringify(reply) }));
  window.addEventListener("kelvo-call", (event) => {
    if (typeof event.detail !== "string" || !ownPage()) return;
    let call;
    try { call = parse(event.detail); } catch (e) { return; }
    if (call === null || typeof call !== "object" || typeof call.id !== "number" || typeof call.message !== "string") return;
    event.preventDefault();
    const id = call.id;
    post(call.message).then(
      (reply) => answer({ id, reply: String(reply) }),
      (error) => answer({ id, error: String(error && error.message !== undefined ? error.message : error) }));
  });
})();)js";
  std::string script(kRelay);
  constexpr std::string_view kSlot = "DEV_ORIGIN";
  // Quoting makes the origin a complete JavaScript string literal; an empty one becomes "", which
  // the script treats as no development server. The slot name must occur first where the value
  // belongs, as only that occurrence is replaced.
  script.replace(script.find(kSlot), kSlot.size(), json_string(dev_origin));
  return script;
}

Result<std::string> picked_paths_reply(std::span<const std::string> paths, bool multiple) {
  // Checked before quoting because json_string() would replace bad bytes and so name a different
  // folder.
  for (const std::string& path : paths) {
    if (!kelvo_client::support::utf8::is_valid(path)) {
      return Error(fmt::format("The folder path {} is not valid UTF-8; rename the folder and choose it again",
                               kelvo_client::support::debug_path(path)));
    }
  }
  // With no paths the answer is null for a single choice but [] for a multiple one.
  if (!multiple) return paths.empty() ? std::string("null") : json_string(paths.front());
  std::string list = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) list += (i ? "," : "") + json_string(paths[i]);
  return list + "]";
}

Result<std::string> home_dir_reply(std::string_view home) {
  if (!kelvo_client::support::utf8::is_valid(home)) {
    return Error(fmt::format("The home folder path {} is not valid UTF-8", kelvo_client::support::debug_path(home)));
  }
  return json_string(home);
}

std::string json_string(std::string_view text) {
  auto dumped = j::dump(j::Value(std::string(text)), false);
  if (dumped) return *dumped;
  // The fallback puts replacement characters where bytes are not valid UTF-8, so callers get a
  // usable literal instead of an exception.
  return j::Value(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// `value_json` must be one complete JSON text, as it is not checked; "null" becomes
// {"ok":true,"value":null}.
std::string ok_reply(std::string value_json) {
  constexpr std::string_view kHead = "{\"ok\":true,\"value\":";
  value_json.reserve(kHead.size() + value_json.size() + 1);
  value_json.insert(0, kHead);
  value_json.push_back('}');
  return value_json;
}

std::string error_reply(std::string_view text) {
  return fmt::format("{{\"ok\":false,\"error\":{}}}", json_string(text));
}

// The payload is inserted as a JavaScript expression, so an empty or malformed one would break the
// whole script and no event would fire.
std::string event_script(std::string_view event, std::string_view payload_json) {
  return fmt::format("window.dispatchEvent(new CustomEvent(\"kelvo-event\", {{detail: {{event: {}, payload: {}}}}}));",
                     json_string(event), payload_json);
}

}  // namespace app_lib::shell
