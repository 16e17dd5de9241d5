#include "internal/base/json_quote.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/utf8.h"

namespace zelk::base {
namespace {

// Bytes that a JSON string cannot carry as they are: control characters,
// quote, backslash, the HTML-significant characters and every non-ASCII byte
// (those are checked as UTF-8).
constexpr std::array<bool, 256> kSpecialByte = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) {
    special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return special;
}();

// Whether any byte of `word` may be special: non-ASCII, a control
// character, or one of " \\ < > &. Exact for "none" (no false negatives).
constexpr bool mayNeedCare(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return ((word & highs) | ((word - ones * 0x20) & ~word & highs) | hasZero(word ^ (ones * '"')) |
          hasZero(word ^ (ones * '\\')) | hasZero(word ^ (ones * '<')) |
          hasZero(word ^ (ones * '>')) | hasZero(word ^ (ones * '&'))) != 0;
}

// The escape of one special ASCII byte into `escaped`; returns its length.
std::size_t escapeAscii(unsigned char c, JsonControlEscapes controls, char (&escaped)[6]) {
  static const char hex[] = "0123456789abcdef";
  escaped[0] = '\\';
  switch (c) {
    case '"':
    case '\\':
      escaped[1] = static_cast<char>(c);
      return 2;
    case '\n':
      escaped[1] = 'n';
      return 2;
    case '\r':
      escaped[1] = 'r';
      return 2;
    case '\t':
      escaped[1] = 't';
      return 2;
    case '\b':
    case '\f':
      if (controls == JsonControlEscapes::Short) {
        escaped[1] = c == '\b' ? 'b' : 'f';
        return 2;
      }
      break;
    default:  // other controls and < > &
      break;
  }
  escaped[1] = 'u';
  escaped[2] = '0';
  escaped[3] = '0';
  escaped[4] = hex[c >> 4];
  escaped[5] = hex[c & 0xF];
  return 6;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, JsonControlEscapes controls) {
  out.push_back('"');
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    std::size_t plain = i;
    // Eight bytes at a time while none of them needs care.
    while (plain + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + plain, 8);
      if (mayNeedCare(word)) break;
      plain += 8;
    }
    while (plain < size && !kSpecialByte[static_cast<unsigned char>(data[plain])]) ++plain;
    out.append(data + i, plain - i);
    i = plain;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      char escaped[6];
      out.append(escaped, escapeAscii(c, controls, escaped));
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = decodeUtf8(text, i, rune);
    if (n == 0) {
      out.append("\\ufffd", 6);
      ++i;
    } else {
      if (rune == 0x2028 || rune == 0x2029) {
        out.append(rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      } else {
        out.append(data + i, n);
      }
      i += n;
    }
  }
  out.push_back('"');
}

}  // namespace zelk::base
