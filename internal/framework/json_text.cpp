/*
 * Parses JSON text into a JsonValue tree by recursive descent, with one parser serving a lenient
 * and a strict mode. Control runs from parseDocument through parseValue into containers, strings,
 * numbers and literals, which all advance the shared `pos_`. A routine that fails records the
 * place and returns false, and its callers pass the false up. Strict mode also checks UTF-8,
 * surrogate pairs and leading zeros, and turns the recorded place into an error message; lenient
 * mode answers a failure with an empty optional.
 */
#include "internal/framework/json_text.h"

#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/utf8.h"

namespace zelk::framework {
namespace {

using base::hexDigitValue;
using base::isHighSurrogate;
using base::isLowSurrogate;

// Bounds the recursion, as each nested container takes more stack.
constexpr int kLenientMaxDepth = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Good for one document: the position and the failure state are never reset. Holds a view, so the
// text must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, bool strict, int maxDepth)
      : text_(text), strict_(strict), maxDepth_(maxDepth) {}

  std::optional<JsonValue> parseDocument() {
    // Lenient mode does not skip a byte order mark; there its first byte fails as the start of a
    // value.
    if (strict_ && !skipByteOrderMark()) return std::nullopt;
    JsonValue value;
    skipSpace();
    if (!parseValue(value, 0)) return std::nullopt;
    skipSpace();
    // One value must fill the whole text. For `1 2` the second number is the unexpected token,
    // reported at byte 3.
    if (pos_ != text_.size()) {
      unexpectedToken();
      return std::nullopt;
    }
    return value;
  }

  // After a failure: whether too many containers were open, else the
  // 1-based index of the byte that parseStrictJson reports.
  bool tooDeepFailure() const { return tooDeep_; }
  std::size_t failedByte() const { return failedByte_; }

 private:
  // Records the first failure at byte offset `at` (text_.size(): the end).
  bool failAt(std::size_t at) {
    // Stored 1-based so that 0 can mean "no failure yet". The first failure wins, and at most one
    // of `failedByte_` and `tooDeep_` is ever set.
    if (failedByte_ == 0 && !tooDeep_) failedByte_ = at + 1;
    return false;
  }

  bool tooDeep() {
    if (failedByte_ == 0) tooDeep_ = true;
    return false;
  }

  // Fails at the end of the token at pos_, or where that token breaks.
  bool unexpectedToken() {
    if (pos_ >= text_.size()) return failAt(text_.size());
    const char c = text_[pos_];
    // The token is scanned into a throwaway value just to find its end. In `{"a" true}` the
    // literal covers offsets 5 to 8, so byte 9 is reported. If the token is itself broken, the
    // scan has already recorded where.
    JsonValue ignored;
    bool wellFormed = true;
    if (c == '"') {
      wellFormed = parseString(ignored.text);
    } else if (c == 't' || c == 'f' || c == 'n') {
      wellFormed = parseLiteral(c == 't' ? "true" : c == 'f' ? "false" : "null");
    } else if (c == '-' || isDigit(c)) {
      wellFormed = parseNumber(ignored);
    } else {
      ++pos_;
    }
    return wellFormed ? failAt(pos_ - 1) : false;
  }

  bool skipByteOrderMark() {
    // A first byte of EF commits to a byte order mark: from then on a missing or different byte is
    // a failure at that place.
    if (text_.empty() || text_[0] != '\xEF') return true;
    static constexpr char kRest[] = {'\xBB', '\xBF'};
    for (std::size_t i = 1; i <= 2; ++i) {
      if (i >= text_.size()) return failAt(text_.size());
      if (text_[i] != kRest[i - 1]) return failAt(i);
    }
    pos_ = 3;
    return true;
  }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool parseValue(JsonValue& out, int depth) {
    // The top-level value has depth 0. Lenient mode limits values of every kind, so a scalar one
    // level too deep fails as well. Strict mode limits open containers only: with a maximum of 2,
    // `[[1]]` passes and a third `[` is too deep.
    if (!strict_ && depth > maxDepth_) return failAt(pos_);
    if (pos_ >= text_.size()) return failAt(text_.size());
    const char c = text_[pos_];
    if (c == '"') {
      out.kind = JsonValue::Kind::String;
      return parseString(out.text);
    }
    if (c == '[' || c == '{') {
      if (strict_ && depth >= maxDepth_) return tooDeep();
      return c == '[' ? parseArray(out, depth) : parseObject(out, depth);
    }
    if (c == 't' || c == 'f') {
      out.kind = JsonValue::Kind::Bool;
      out.boolean = c == 't';
      return parseLiteral(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out.kind = JsonValue::Kind::Null;
      return parseLiteral("null");
    }
    if (c == '-' || isDigit(c)) return parseNumber(out);
    return failAt(pos_);
  }

  bool parseArray(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Array;
    ++pos_;
    skipSpace();
    // The empty array is settled before the loop, so a value must follow each comma and `[1,]`
    // fails at the bracket.
    if (consume(']')) return true;
    while (true) {
      JsonValue item;
      skipSpace();
      if (!parseValue(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skipSpace();
      if (consume(']')) return true;
      if (!consume(',')) return unexpectedToken();
    }
  }

  bool parseObject(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Object;
    ++pos_;
    skipSpace();
    if (consume('}')) return true;
    while (true) {
      std::string key;
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return unexpectedToken();
      if (!parseString(key)) return false;
      skipSpace();
      if (!consume(':')) return unexpectedToken();
      skipSpace();
      JsonValue value;
      if (!parseValue(value, depth + 1)) return false;
      // Members keep the order of the text, and a repeated key is kept as a further member.
      out.members.emplace_back(std::move(key), std::move(value));
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return unexpectedToken();
    }
  }

  // Does not look past the word: in `truex` the `x` is left for the caller to refuse.
  bool parseLiteral(std::string_view word) {
    for (const char expected : word) {
      if (pos_ >= text_.size()) return failAt(text_.size());
      if (text_[pos_] != expected) return failAt(pos_);
      ++pos_;
    }
    return true;
  }

  bool parseHex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return failAt(text_.size());
      const int digit = hexDigitValue(text_[pos_]);
      if (digit < 0) return failAt(pos_);
      out = (out << 4) | static_cast<char32_t>(digit);
      ++pos_;
    }
    return true;
  }

  bool parseString(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[pos_]);
        // Plain bytes are gathered into a run and appended at once. Strict mode stops at bytes
        // from 0x80 up to have them checked below; lenient mode copies them as they are.
        if (b == '"' || b == '\\' || b < 0x20 || (strict_ && b >= 0x80)) break;
        ++pos_;
      }
      out.append(text_, run, pos_ - run);
      if (pos_ >= text_.size()) break;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw control character is refused in both modes; it has to be written as an escape.
      if (c < 0x20) return failAt(pos_);
      if (c == '\\') {
        if (!parseEscape(out)) return false;
        continue;
      }
      // Reached in strict mode only, for a byte from 0x80 up.
      const base::Utf8Sequence sequence = base::readUtf8(text_, pos_);
      if (sequence.length == 0) return failAt(sequence.invalidAt);
      out.append(text_, pos_, sequence.length);
      pos_ += sequence.length;
    }
    return failAt(text_.size());
  }

  bool parseEscape(std::string& out) {
    ++pos_;  // backslash
    if (pos_ >= text_.size()) return failAt(text_.size());
    // Steps past the escape letter, hence the `pos_ - 1` that reports an unknown one.
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return failAt(pos_ - 1);
    }
    char32_t rune = 0;
    if (!parseHex4(rune)) return false;
    if (strict_) {
      // A wrong surrogate is known only once its four digits are read, so the last digit is the
      // byte reported.
      if (isLowSurrogate(rune)) return failAt(pos_ - 1);
      if (isHighSurrogate(rune)) {
        for (const char expected : {'\\', 'u'}) {
          if (pos_ >= text_.size()) return failAt(text_.size());
          if (text_[pos_] != expected) return failAt(pos_);
          ++pos_;
        }
        char32_t low = 0;
        if (!parseHex4(low)) return false;
        if (!isLowSurrogate(low)) return failAt(pos_ - 1);
        rune = base::combineSurrogates(rune, low);
      }
    } else {
      // The digits are well-formed: read the escape again from its
      // backslash, with the pairing it may have.
      pos_ -= 6;
      // Moves 12 bytes for a pair and 6 otherwise; a lone surrogate comes back as U+FFFD instead
      // of failing.
      pos_ += base::decodeUnicodeEscape(text_, pos_, rune);
    }
    base::appendUtf8(out, rune);
    return true;
  }

  // A number is kept as its text, whatever its magnitude: Terraform's
  // numbers have arbitrary precision and range.
  bool parseNumber(JsonValue& out) {
    const std::size_t start = pos_;
    consume('-');
    // Needs at least one digit, so `-`, `1.` and `1e` all fail.
    const auto digits = [&] {
      if (pos_ >= text_.size()) return failAt(text_.size());
      if (!isDigit(text_[pos_])) return failAt(pos_);
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
      return true;
    };
    // A leading zero stands alone in strict mode: `01` ends after the 0, and the 1 is then an
    // unexpected token at byte 2. Lenient mode reads `01` as one number and keeps that text.
    if (strict_ && pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits()) return false;
    if (consume('e') || consume('E')) {
      // Takes at most one sign, so `1e+-5` fails at the minus.
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    out.kind = JsonValue::Kind::Number;
    out.text = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  std::string_view text_;
  bool strict_;
  int maxDepth_;
  std::size_t pos_ = 0;
  std::size_t failedByte_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

const char* jsonKindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "bool";
    case JsonValue::Kind::Number:
      return "number";
    case JsonValue::Kind::String:
      return "string";
    case JsonValue::Kind::Array:
      return "array";
    case JsonValue::Kind::Object:
      return "object";
  }
  return "value";
}

std::optional<JsonValue> parseJson(std::string_view text) {
  return Parser(text, /*strict=*/false, kLenientMaxDepth).parseDocument();
}

base::Result<JsonValue> parseStrictJson(std::string_view text, int maxOpenContainers) {
  Parser parser(text, /*strict=*/true, maxOpenContainers);
  std::optional<JsonValue> value = parser.parseDocument();
  if (value) return std::move(*value);
  // Checked first because `failedByte_` is still 0 after a depth failure and would name no byte.
  if (parser.tooDeepFailure()) return base::Error{"JSON nested too deeply"};
  return base::Error{"invalid JSON at byte " + std::to_string(parser.failedByte())};
}

}  // namespace zelk::framework
