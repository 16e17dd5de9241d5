// UTF-8 decoding and repair, and Go-style quoting: every rune decodeUtf8
// accepts is a scalar value in its shortest form and encodes back to the
// same bytes; repair yields valid UTF-8 and leaves valid text alone; a quoted
// text is valid, control-free UTF-8 that unquotes (as Go's strconv.Unquote
// would) to the original bytes.
//
// Input: any bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/base/go_quote.h"
#include "internal/base/utf8.h"

using zelk::fuzz::printable;
namespace base = zelk::base;

namespace {

// Accepts both letter cases, and reports any other character as -1, which readHex tests for before
// shifting the digit in.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits and moves `i` past them, so "41" gives 4, then 4 << 4 | 1 =
// 0x41. `i` must not exceed text.size(), or the unsigned subtraction wraps and the length test
// passes. Eight digits just fill the 32-bit value. After a failure `i` may stand midway, so
// callers give up at once.
std::optional<std::uint32_t> readHex(std::string_view text, std::size_t& i, int digits) {
  if (text.size() - i < static_cast<std::size_t>(digits)) return std::nullopt;
  std::uint32_t value = 0;
  for (int k = 0; k < digits; ++k) {
    const int v = hexValue(text[i++]);
    if (v < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(v);
  }
  return value;
}

// The bytes a double-quoted Go literal stands for.
std::optional<std::string> goUnquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i++];
    // The outer quotes are already cut off, so a bare quote here would have ended the literal
    // early.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A body ending in a lone backslash means that the closing quote was itself escaped.
    if (i >= body.size()) return std::nullopt;
    const char e = body[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        const auto byte = readHex(body, i, 2);
        if (!byte) return std::nullopt;
        out += static_cast<char>(*byte);
        break;
      }
      case 'u':
      case 'U': {
        const auto rune = readHex(body, i, e == 'u' ? 4 : 8);
        // Surrogates and values above 0x10FFFF are not scalar values, so they are refused before
        // appendUtf8 sees them.
        if (!rune || *rune > 0x10FFFF || (*rune >= 0xD800 && *rune <= 0xDFFF)) return std::nullopt;
        base::appendUtf8(out, static_cast<char32_t>(*rune));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Exposes overlong forms: C0 80 read as rune 0 would have length 2, but the shortest is 1.
std::size_t shortestLength(char32_t rune) {
  return rune < 0x80 ? 1 : rune < 0x800 ? 2 : rune < 0x10000 ? 3 : 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool valid = true;
  std::string rebuilt;  // the text with each invalid byte replaced
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t rune = 0;
    const std::size_t n = base::decodeUtf8(text, pos, rune);
    // Zero means no valid sequence starts at `pos`. Only one byte is skipped, so a cut-off E2 82
    // becomes two replacement characters, and repairUtf8 must count them the same way.
    if (n == 0) {
      valid = false;
      rebuilt += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    ZELK_FUZZ_CHECK(
        rune <= 0x10FFFF && !(rune >= 0xD800 && rune <= 0xDFFF) && n == shortestLength(rune),
        "rune " + std::to_string(rune) + " from " + printable(text.substr(pos, n)));
    std::string encoded;
    base::appendUtf8(encoded, rune);
    ZELK_FUZZ_CHECK(encoded == text.substr(pos, n), "rune re-encodes differently");
    rebuilt += encoded;
    pos += n;
  }
  ZELK_FUZZ_CHECK(base::isValidUtf8(text) == valid, "isValidUtf8 disagrees with decodeUtf8");
  const std::string repaired = base::repairUtf8(text);
  ZELK_FUZZ_CHECK(repaired == rebuilt, "repaired as " + printable(repaired));
  ZELK_FUZZ_CHECK(base::isValidUtf8(repaired), "repair left invalid UTF-8");

  const std::string quoted = base::goQuote(text);
  ZELK_FUZZ_CHECK(base::isValidUtf8(quoted), "quoted text is not UTF-8: " + printable(quoted));
  for (const char ch : quoted) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative and
    // fail the check.
    const auto c = static_cast<unsigned char>(ch);
    ZELK_FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control byte in " + printable(quoted));
  }
  // Compared with the original bytes, not the repaired text, so quoting must lose nothing even for
  // invalid input.
  const std::optional<std::string> unquoted = goUnquote(quoted);
  ZELK_FUZZ_CHECK(unquoted && *unquoted == text, "quoted as " + printable(quoted));
  return 0;
}
