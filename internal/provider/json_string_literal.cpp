#include "internal/provider/json_string_literal.h"

#include "internal/base/utf8.h"

namespace zelk::provider {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The code unit of a "\uXXXX" escape at `at`, or -1.
long escapedUnit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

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
      const long unit = escapedUnit(raw, i);
      if (unit < 0) {
        out += shortEscape(raw[i + 1]);
        i += 2;
      } else if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(raw, i + 6))) {
        const long low = escapedUnit(raw, i + 6);
        base::appendUtf8(out,
                         static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        out += kReplacementUtf8;
        i += 6;
      } else {
        base::appendUtf8(out, static_cast<char32_t>(unit));
        i += 6;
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
      i += 1;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zelk::provider
