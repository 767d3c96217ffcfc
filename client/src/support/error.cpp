/*
 * Renders an Error's frames outermost first, walking the innermost-first list backwards, and turns
 * errno values into Errors.
 */
#include "support/error.h"

#include <fmt/format.h>

#include <system_error>

namespace kelvo_client::support {

std::string Error::full() const {
  std::string out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    // An empty outermost message adds no separator, so the text never starts with one.
    if (!out.empty()) out += ": ";
    out += it->message;
  }
  return out;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) out.push_back(it->message);
  return out;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

Error os_error(int err) { return Error(os_error_text(err)); }

}  // namespace kelvo_client::support
