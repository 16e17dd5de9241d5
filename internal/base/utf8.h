// UTF-8 checks and repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::base {

// The well-formed UTF-8 sequence at `pos`: its length and code point, or
// length 0 and `invalidAt`, the index of the byte that breaks it
// (text.size() when the text ends inside it).
struct Utf8Sequence {
  std::size_t length = 0;
  char32_t rune = 0;
  std::size_t invalidAt = 0;
};
Utf8Sequence readUtf8(std::string_view text, std::size_t pos);

// Decodes the UTF-8 sequence starting at `pos`. Returns its length in bytes
// and sets `rune`, or returns 0 when the byte at `pos` does not start a valid
// sequence (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& rune);

// Appends the UTF-8 encoding of `rune` to `out`.
void appendUtf8(std::string& out, char32_t rune);

bool isValidUtf8(std::string_view text);

// UTF-16 code units as JSON's "\uXXXX" escapes carry them.
inline bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
inline char32_t combineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// The value of a hexadecimal digit, or -1.
int hexDigitValue(char c);
// The code unit of the "\uXXXX" escape at `pos`, or -1 when there is none.
long unicodeEscapeUnit(std::string_view text, std::size_t pos);
// Decodes the "\uXXXX" escape at `pos`, with the low-surrogate escape that
// may follow a high one, as Go's encoding/json does: a surrogate left
// unpaired reads as U+FFFD. Returns the bytes read (6 or 12), or 0 when no
// escape is at `pos`.
std::size_t decodeUnicodeEscape(std::string_view text, std::size_t pos, char32_t& rune);

// `text` with each byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD; valid text comes back unchanged.
std::string repairUtf8(std::string_view text);

}  // namespace zelk::base
