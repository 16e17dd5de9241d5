// JSON text reading: a lenient reader for type constraints and the strict
// one that DynamicValue bodies must pass.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zelk::framework {

// A parsed JSON value. Numbers keep their text; object members keep the
// order and duplicates of the input.
struct JsonValue {
  // Declared so that clang (C++20, libstdc++) does not check the member
  // pairs while JsonValue is still incomplete.
  JsonValue() = default;

  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String (unescaped) and Number (as written)
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
};

// "null", "bool", "number", "string", "array" or "object".
const char* jsonKindName(JsonValue::Kind kind);

// Parses one JSON value surrounded by optional whitespace. nullopt on any
// syntax error, trailing bytes, or nesting deeper than 256 levels. Lenient
// where strict reading is not: string bytes are kept as they are, an
// unpaired surrogate escape reads as U+FFFD, and integers may have leading
// zeros.
std::optional<JsonValue> parseJson(std::string_view text);

// Strict reading of one JSON value: string bytes must be valid UTF-8, a
// surrogate escape must be a high one followed by a low one, integers have
// no leading zeros (numbers of any magnitude are kept as written), and a
// UTF-8 byte order mark may lead the text. At most `maxOpenContainers` arrays
// and objects may be open at once. Fails with "JSON nested too deeply" when
// more are, else with "invalid JSON at byte N": N is the 1-based index of the
// byte at which the text stopped being acceptable (the offending byte, or
// the last byte of a well-formed token that does not fit the grammar there;
// the end of the text counts as byte size+1).
base::Result<JsonValue> parseStrictJson(std::string_view text, int maxOpenContainers);

}  // namespace zelk::framework
