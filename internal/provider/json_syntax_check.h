// Validation of a whole JSON text before anything is decoded from it.
//
// A byte-at-a-time scanner with these error texts:
//   "unexpected end of JSON input"                    (empty or cut short)
//   "invalid character 'x' looking for beginning of value"
//   "invalid character 'x' after top-level value"     (trailing data)
// and the other "invalid character <c> <context>" forms: "looking for
// beginning of object key string", "after object key", "after object
// key:value pair", "after array element", "in string literal", "in string
// escape code", "in \u hexadecimal character escape", "in numeric literal",
// "after decimal point in numeric literal", "in exponent of numeric
// literal", "in literal true (expecting 'r')" and the like, and "exceeded
// max depth" past 10000 nested arrays and objects. The end of input is
// scanned as a blank, so "1." reports "invalid character ' ' after decimal
// point in numeric literal". Bytes of 0x80 and above are allowed inside
// strings and nowhere else; whitespace is space, tab, CR and LF.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelk::provider {

// What the scanner has read, in text order. Strings come as written between
// their quotes, escapes undecoded. Events stop at the first syntax error, so
// a listener must not act on them before scanJson has returned success.
class JsonScanEvents {
 public:
  enum class Scalar { Null, Bool, Number };

  virtual ~JsonScanEvents() = default;
  virtual void beginObject() = 0;
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;
  virtual void name(std::string_view raw) = 0;
  virtual void string(std::string_view raw) = 0;
  virtual void scalar(Scalar kind) = 0;
};

// Succeeds when `text` is one JSON value with optional surrounding
// whitespace; else fails with the first syntax error's text.
base::Status checkJsonSyntax(std::string_view text);

// The same check, reporting what it reads to `events`.
base::Status scanJson(std::string_view text, JsonScanEvents& events);

// How a byte is shown in those messages: 'x', '\'', '"', '\n', '\x01',
// '\u0080', or the character U+00XX for printable bytes of 0xA1 and above.
std::string quoteJsonByte(unsigned char c);

}  // namespace zelk::provider
