// support/hex.h - lower-case hexadecimal text of bytes, as digests are stored and compared.
#pragma once

#include <span>
#include <string>

namespace kelvo_client::support {

// Two lower-case hex digits per byte, in order.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace kelvo_client::support
