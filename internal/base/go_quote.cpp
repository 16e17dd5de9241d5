/*
 * Builds a quoted literal by walking the text one UTF-8 sequence at a time. decodeUtf8() splits
 * off a code point, and its value decides between a short escape, a hex escape and a plain copy.
 * Surrogates need no entry in the non-printable table, because the decoder already rejects them as
 * invalid bytes.
 */
#include "internal/base/go_quote.h"

#include "internal/base/utf8.h"

namespace zelk::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, keeping leading zeros: 0xA0 with 4 digits shifts
// by 12, 8, 4 and 0 and gives 00a0.
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Non-ASCII code points that are not graphic: C1 controls, format
// characters, separators and spaces other than U+0020, private use and
// non-characters.
bool isNonPrintable(char32_t r) {
  if (r >= 0x80 && r <= 0xA0) return true;
  if (r == 0xAD || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2) return true;
  if (r == 0x180E || r == 0x1680 || r == 0x110BD || r == 0x110CD) return true;
  if (r >= 0x0600 && r <= 0x0605) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  // Catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return true;
  if (r >= 0xF0000) return true;
  if (r >= 0x13430 && r <= 0x1343F) return true;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return true;
  if (r >= 0x1D173 && r <= 0x1D17A) return true;
  if (r >= 0xE0000 && r <= 0xE007F) return true;
  return false;
}

}  // namespace

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t r = 0;
    const std::size_t n = decodeUtf8(text, pos, r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      // Only one byte is skipped, so the next is tried as a new start; a cut-short E2 82 becomes
      // \xe2\x82.
      ++pos;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r >= 0x80 && isNonPrintable(r)) {
          // Four digits hold values up to FFFF; larger ones need the eight-digit form, as in
          // \U000f0000.
          if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
        } else {
          out.append(text, pos, n);
        }
    }
    pos += n;
  }
  out += '"';
  return out;
}

}  // namespace zelk::base
