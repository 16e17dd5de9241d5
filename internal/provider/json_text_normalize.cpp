/*
 * Copies a checked JSON text while rewriting the parts a strict parser might refuse. The main loop
 * hands each string literal to copyString(), shrinks each number to a single 0 and passes other
 * bytes through, so structure and literal words stay as they were.
 */
#include "internal/provider/json_text_normalize.h"

#include "internal/base/utf8.h"

namespace zelk::provider {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
long escapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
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

std::string_view tail(std::string_view s, std::size_t from) {
  // substr() throws when the start lies past the end; an empty view makes escapedUnit() answer -1
  // instead.
  return from < s.size() ? s.substr(from) : std::string_view();
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies the string literal starting at text[i] (the opening quote);
// returns the index after its closing quote.
std::size_t copyString(std::string_view text, std::size_t i, std::string& out) {
  out += text[i++];
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out += c;
      return i + 1;
    }
    if (c == '\\') {
      const long unit = escapedUnit(text.substr(i));
      if (unit < 0) {  // a two-character escape
        // Both characters go together, so that an escaped quote does not end the string and the
        // second backslash of a pair does not start a new escape.
        out.append(text.substr(i, 2));
        i += 2;
      } else if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(tail(text, i + 6)))) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        out += "\\uFFFD";
        i += 6;
      } else {
        out.append(text.substr(i, 6));
        i += 6;
      }
      continue;
    }
    char32_t decoded = 0;
    const std::size_t n = base::decodeUtf8(text, i, decoded);
    if (n == 0) {
      out += kReplacementUtf8;
      i += 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return i;
}

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::string normalizeJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = copyString(text, i, out);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      while (i < text.size() && isNumberByte(text[i])) ++i;
      // One 0 stands for the whole run, so [-12.5e+3,true] becomes [0,true]. The 'e' of a literal
      // word is not touched, as a run starts only at '-' or a digit.
      out += '0';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace zelk::provider
