/*
 * Writes each byte as two digits, high half first, so 0xA5 becomes "a5".
 */
#include "support/hex.h"

namespace kelvo_client::support {

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace kelvo_client::support
