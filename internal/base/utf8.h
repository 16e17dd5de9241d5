// UTF-8 checks and repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::base {

// Decodes the UTF-8 sequence starting at `pos`. Returns its length in bytes
// and sets `rune`, or returns 0 when the byte at `pos` does not start a valid
// sequence (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& rune);

// Appends the UTF-8 encoding of `rune` to `out`.
void appendUtf8(std::string& out, char32_t rune);

bool isValidUtf8(std::string_view text);

// `text` with each byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD; valid text comes back unchanged.
std::string repairUtf8(std::string_view text);

}  // namespace zelk::base
