#include "dispatch/call.h"

#include <fmt/format.h>

namespace app_lib::dispatch {

namespace j = kelvo_client::support::json;

const j::Node* Call::find(std::string_view key) const {
  if (args_.kind != j::Node::Kind::Object) return nullptr;
  // A key given twice counts once, with its last value, as a JSON object in the page does.
  const j::Node* found = nullptr;
  for (const j::Member& member : args_.members) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

std::string Call::missing_key(std::string_view key) const {
  return invalid_args(key, fmt::format("command {} missing required key {}", name_, key));
}

std::string Call::invalid_args(std::string_view key, std::string_view description) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, description);
}

Answer Call::write_value(kelvo_client::support::Result<std::string> text) {
  if (!text) return Answer::failure(core::internal_error("Failed to write result", text.error()));
  return Answer::success(std::move(*text));
}

}  // namespace app_lib::dispatch
