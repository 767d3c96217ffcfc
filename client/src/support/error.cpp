#include "support/error.h"

namespace kelvo_client::support {

std::string Error::full() const {
  std::string out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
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

}  // namespace kelvo_client::support
