#include "internal/base/utf8.h"

namespace zelk::base {

// Callers must test length and not rune: a NUL byte gives rune 0 with length 1, a failure rune 0
// with length 0.
Utf8Sequence readUtf8(std::string_view text, std::size_t pos) {
  Utf8Sequence out;
  out.invalidAt = pos;
  if (pos >= text.size()) return out;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    out.length = 1;
    out.rune = b0;
    return out;
  }
  std::size_t length = 0;
  char32_t value = 0;
  // Bounds of the second byte exclude overlong forms, surrogates and values
  // beyond U+10FFFF, as the UTF-8 table of well-formed sequences gives them.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    // After E0 a second byte below A0 would encode less than U+0800, and after ED one above 9F
    // would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    // Likewise, F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return out;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) {
      out.invalidAt = text.size();
      return out;
    }
    const unsigned char b = byte(i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      out.invalidAt = pos + i;
      return out;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  out.length = length;
  out.rune = value;
  return out;
}

// On failure `rune` keeps its earlier value.
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& rune) {
  const Utf8Sequence sequence = readUtf8(text, pos);
  if (sequence.length != 0) rune = sequence.rune;
  return sequence.length;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

long unicodeEscapeUnit(std::string_view text, std::size_t pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping round.
  if (pos > text.size() || text.size() - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u') {
    return -1;
  }
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

std::size_t decodeUnicodeEscape(std::string_view text, std::size_t pos, char32_t& rune) {
  const long unit = unicodeEscapeUnit(text, pos);
  if (unit < 0) return 0;
  rune = static_cast<char32_t>(unit);
  if (isHighSurrogate(rune)) {
    const long low = unicodeEscapeUnit(text, pos + 6);
    if (low >= 0 && isLowSurrogate(static_cast<char32_t>(low))) {
      rune = combineSurrogates(rune, static_cast<char32_t>(low));
      return 12;
    }
  }
  // Only six bytes are consumed here, so whatever follows a lone high surrogate is read on its own
  // by the next call.
  if (isHighSurrogate(rune) || isLowSurrogate(rune)) rune = 0xFFFD;
  return 6;
}

// Expects a code point up to U+10FFFF that is not a surrogate, as it does no checking.
void appendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  char32_t rune = 0;
  while (pos < text.size()) {
    const std::size_t n = decodeUtf8(text, pos, rune);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  // Each replacement puts three bytes in place of one, so the spare eight cover four of them
  // before the string must grow.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  char32_t rune = 0;
  while (pos < text.size()) {
    const std::size_t n = decodeUtf8(text, pos, rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

}  // namespace zelk::base
