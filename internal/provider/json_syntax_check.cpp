/*
 * Checks a JSON text with a state machine fed one byte at a time, building no values and keeping
 * the nesting on its own stack instead of the call stack. scan() drives the loop, step() acts on
 * the current state, and the stack of open containers tells endValue() which separator or closer
 * may follow. A number has no closing byte, so its end shows only when the next byte arrives, and
 * that byte is then handled as what follows the value. The first error fixes the message and stops
 * the scan.
 */
#include "internal/provider/json_syntax_check.h"

#include <vector>

#include "internal/base/go_quote.h"
#include "internal/base/utf8.h"

namespace zelk::provider {
namespace {

constexpr std::size_t kMaxDepth = 10000;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Good for one scan: state and stack are not reset, so another text needs a new Scanner. Text and
// listener are borrowed and must outlive it; a null listener means check only.
class Scanner {
 public:
  Scanner(std::string_view text, JsonScanEvents* events) : text_(text), events_(events) {}

  // Scans the whole text; false on a syntax error.
  bool scan() {
    for (pos_ = 0; pos_ < text_.size(); ++pos_) {
      if (state_ == State::InString) {
        // Fast path over ordinary string bytes. It must stop at the same bytes step() treats
        // specially inside a string: the quote, the backslash and control bytes. Running off the
        // end leaves the state InString, which finish() reports as cut short.
        while (pos_ < text_.size() && isPlainStringByte(static_cast<unsigned char>(text_[pos_])))
          ++pos_;
        if (pos_ == text_.size()) break;
      }
      if (!step(static_cast<unsigned char>(text_[pos_]))) return false;
    }
    return finish();
  }

  const std::string& error() const { return error_; }

 private:
  static bool isPlainStringByte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

  // Feeds one byte; false once an error is recorded.
  bool step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return true;
        // A ']' is accepted here only because nothing has followed the '['. After a comma the
        // state is BeginValue, so "[1,]" fails.
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue:
        return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          // endValue() takes '}' only from a frame that has its value, so the key frame is
          // switched first to let "{}" close.
          stack_.back() = Frame::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case State::BeginString:
        return beginString(c);
      case State::EndValue:
        return endValue(c);
      case State::EndTop:
        if (!isSpace(c)) return fail(c, "after top-level value");
        return true;
      case State::InString:
        if (c == '"') {
          state_ = State::EndValue;
          endString();
        } else if (c == '\\') {
          state_ = State::InStringEsc;
        } else if (c < 0x20) {
          return fail(c, "in string literal");
        }
        return true;
      case State::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::InString;
            return true;
          case 'u':
            state_ = State::InStringEscU;
            hexLeft_ = 4;
            return true;
          default:
            return fail(c, "in string escape code");
        }
      case State::InStringEscU:
        // Any four hex digits pass, unpaired surrogates included; pairing is not a matter of
        // syntax here.
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = State::InString;
        return true;
      case State::Neg:
        if (c == '0') {
          state_ = State::Zero;
          return true;
        }
        if (isDigit(c)) {
          state_ = State::Digits;
          return true;
        }
        return fail(c, "in numeric literal");
      case State::Digits:
        if (isDigit(c)) return true;
        return zero(c);
      case State::Zero:
        // No digit may continue a leading zero: in "01" the '1' goes on to endValue() and fails as
        // data after the top-level value, in "[01]" as a byte after an array element.
        return zero(c);
      case State::Dot:
        if (isDigit(c)) {
          state_ = State::DotDigits;
          return true;
        }
        return fail(c, "after decimal point in numeric literal");
      case State::DotDigits:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = State::Exp;
          return true;
        }
        return endValue(c);
      case State::Exp:
        if (c == '+' || c == '-') {
          state_ = State::ExpSign;
          return true;
        }
        return expSign(c);
      case State::ExpSign:
        return expSign(c);
      case State::ExpDigits:
        if (isDigit(c)) return true;
        return endValue(c);
      case State::Literal:
        if (c != *literalRest_) {
          return fail(
              c, std::string("in literal ") + literal_ + " (expecting '" + *literalRest_ + "')");
        }
        // Reaching the terminating zero means the whole word has matched. Until then the pointer
        // names the letter the error text says was expected.
        if (*++literalRest_ == '\0') state_ = State::EndValue;
        return true;
      case State::Error:
        return false;
    }
    return false;
  }

  // Ends the input; false when it is not a complete value.
  bool finish() {
    if (state_ == State::Error) return false;
    if (state_ == State::EndTop) return true;
    // The blank completes a pending number, taking "12" from Digits to EndTop. In an open
    // container, an unfinished string or empty input it is accepted without reaching EndTop, which
    // gives the message below; states that refuse a blank record their own.
    if (!step(' ')) return false;
    if (state_ == State::EndTop) return true;
    error_ = "unexpected end of JSON input";
    state_ = State::Error;
    return false;
  }

  // What the next byte may be. The two OrEmpty states hold from an opening bracket, across
  // whitespace, to the first other byte, the one place where a closer may stand without a
  // preceding value.
  enum class State {
    BeginValueOrEmpty,
    BeginValue,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    EndTop,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    Digits,
    Zero,
    Dot,
    DotDigits,
    Exp,
    ExpSign,
    ExpDigits,
    Literal,
    Error,
  };
  // One entry per open container. An object flips to ObjectValue at ':' and back to ObjectKey at
  // ','; an array's entry never changes.
  enum class Frame { ObjectKey, ObjectValue, ArrayValue };

  bool fail(unsigned char c, const std::string& context) {
    error_ = "invalid character " + quoteJsonByte(c) + " " + context;
    state_ = State::Error;
    return false;
  }

  bool push(unsigned char c, Frame frame, State next) {
    stack_.push_back(frame);
    // Tested after the push, so 10000 open containers pass and the next fails. Returning here also
    // keeps the refused container from being reported to the listener.
    if (stack_.size() > kMaxDepth) return fail(c, "exceeded max depth");
    state_ = next;
    if (events_ != nullptr) {
      if (frame == Frame::ArrayValue) {
        events_->beginArray();
      } else {
        events_->beginObject();
      }
    }
    return true;
  }

  void pop() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    // With no container left only whitespace may follow; otherwise the closed one counts as a
    // finished value of its parent.
    state_ = stack_.empty() ? State::EndTop : State::EndValue;
    if (events_ != nullptr) {
      if (frame == Frame::ArrayValue) {
        events_->endArray();
      } else {
        events_->endObject();
      }
    }
  }

  void openString() {
    state_ = State::InString;
    // Skips the opening quote. For "ab" starting at 0, the start is 1 and the closing quote is at
    // 3, so endString() reports 2 bytes.
    stringStart_ = pos_ + 1;
  }

  // At the closing quote: a member name while its object awaits a key.
  void endString() {
    if (events_ == nullptr) return;
    // A view into the scanned text, not a copy: a listener that keeps it depends on the caller's
    // buffer.
    const std::string_view raw = text_.substr(stringStart_, pos_ - stringStart_);
    if (!stack_.empty() && stack_.back() == Frame::ObjectKey) {
      events_->name(raw);
    } else {
      events_->string(raw);
    }
  }

  // Reported at the first byte of the value, before the rest is checked: "-x" yields a Number
  // event and then the error.
  void scalar(JsonScanEvents::Scalar kind) {
    if (events_ != nullptr) events_->scalar(kind);
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) {
      state_ = State::BeginValue;
      return true;
    }
    switch (c) {
      case '{':
        return push(c, Frame::ObjectKey, State::BeginStringOrEmpty);
      case '[':
        return push(c, Frame::ArrayValue, State::BeginValueOrEmpty);
      case '"':
        openString();
        return true;
      case '-':
        scalar(JsonScanEvents::Scalar::Number);
        state_ = State::Neg;
        return true;
      case '0':
        scalar(JsonScanEvents::Scalar::Number);
        state_ = State::Zero;
        return true;
      case 't':
        scalar(JsonScanEvents::Scalar::Bool);
        return literal("true");
      case 'f':
        scalar(JsonScanEvents::Scalar::Bool);
        return literal("false");
      case 'n':
        scalar(JsonScanEvents::Scalar::Null);
        return literal("null");
      default:
        if (c >= '1' && c <= '9') {
          scalar(JsonScanEvents::Scalar::Number);
          state_ = State::Digits;
          return true;
        }
        return fail(c, "looking for beginning of value");
    }
  }

  bool literal(const char* word) {
    literal_ = word;
    // The first letter has already been matched by beginValue().
    literalRest_ = word + 1;
    state_ = State::Literal;
    return true;
  }

  bool beginString(unsigned char c) {
    if (isSpace(c)) {
      state_ = State::BeginString;
      return true;
    }
    if (c == '"') {
      openString();
      return true;
    }
    return fail(c, "looking for beginning of object key string");
  }

  bool zero(unsigned char c) {
    if (c == '.') {
      state_ = State::Dot;
      return true;
    }
    if (c == 'e' || c == 'E') {
      state_ = State::Exp;
      return true;
    }
    return endValue(c);
  }

  bool expSign(unsigned char c) {
    if (isDigit(c)) {
      state_ = State::ExpDigits;
      return true;
    }
    return fail(c, "in exponent of numeric literal");
  }

  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      // The state changes before the same byte is fed again, so it is judged as trailing data.
      // This goes one call deep, as EndTop never comes back here.
      state_ = State::EndTop;
      return step(c);
    }
    if (isSpace(c)) {
      state_ = State::EndValue;
      return true;
    }
    switch (stack_.back()) {
      case Frame::ObjectKey:
        if (c == ':') {
          stack_.back() = Frame::ObjectValue;
          state_ = State::BeginValue;
          return true;
        }
        return fail(c, "after object key");
      case Frame::ObjectValue:
        if (c == ',') {
          stack_.back() = Frame::ObjectKey;
          // Not the OrEmpty state, so a '}' straight after the comma is an error.
          state_ = State::BeginString;
          return true;
        }
        if (c == '}') {
          pop();
          return true;
        }
        return fail(c, "after object key:value pair");
      case Frame::ArrayValue:
        if (c == ',') {
          state_ = State::BeginValue;
          return true;
        }
        if (c == ']') {
          pop();
          return true;
        }
        return fail(c, "after array element");
    }
    return false;
  }

  std::string_view text_;
  JsonScanEvents* events_;
  std::size_t pos_ = 0;
  std::size_t stringStart_ = 0;
  State state_ = State::BeginValue;
  std::vector<Frame> stack_;
  int hexLeft_ = 0;
  const char* literal_ = "";
  const char* literalRest_ = "";
  std::string error_;
};

}  // namespace

std::string quoteJsonByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  base::appendUtf8(utf8, c);  // the byte read as the code point U+00XX
  const std::string quoted = base::goQuote(utf8);
  // goQuote() gives a double-quoted text; its outer quotes are cut off and single ones put on.
  // That is why the two quote characters are handled above: their escaping differs between the two
  // styles.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

base::Status checkJsonSyntax(std::string_view text) {
  Scanner scanner(text, nullptr);
  if (!scanner.scan()) return base::Error{scanner.error()};
  return {};
}

base::Status scanJson(std::string_view text, JsonScanEvents& events) {
  Scanner scanner(text, &events);
  if (!scanner.scan()) return base::Error{scanner.error()};
  return {};
}

}  // namespace zelk::provider
