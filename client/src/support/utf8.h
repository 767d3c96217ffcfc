// support/utf8.h - strict UTF-8 decoding and encoding: overlong forms, surrogates and values
// past U+10FFFF are not UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo_client::support::utf8 {

// The code point at byte `i` and its length, or nullopt when the bytes there are not
// UTF-8 (overlong forms and surrogates included). `i` must be inside `text`.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t i);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

bool is_valid(std::string_view text);

// `text` with every byte that is not part of a UTF-8 sequence replaced by U+FFFD.
std::string to_lossy(std::string_view text);

}  // namespace kelvo_client::support::utf8
