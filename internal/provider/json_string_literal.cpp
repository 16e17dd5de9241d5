/*
 * Turns the inside of a JSON string literal into UTF-8 text, copying it whole when it holds
 * neither escapes nor high bytes and otherwise walking it one escape or character at a time.
 */
#include "internal/provider/json_string_literal.h"

#include "internal/base/utf8.h"

namespace zelk::provider {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

char shortEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:  // " \ /
      return c;
  }
}

bool isPlainAscii(std::string_view raw) {
  for (const char c : raw) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string decodeJsonStringLiteral(std::string_view raw) {
  if (isPlainAscii(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '\\') {
      char32_t rune = 0;
      const std::size_t n = base::decodeUnicodeEscape(raw, i, rune);
      if (n == 0) {
        out += shortEscape(raw[i + 1]);
        i += 2;
      } else {
        base::appendUtf8(out, rune);
        i += n;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    char32_t decoded = 0;
    const std::size_t n = base::decodeUtf8(raw, i, decoded);
    if (n == 0) {
      out += kReplacementUtf8;
      // Skips a single byte so that the next is judged afresh: FF C3 A9 becomes U+FFFD followed by
      // U+00E9.
      i += 1;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zelk::provider
