// Minimal JSON text support for type constraints: a scanner for the few
// value kinds a type constraint uses.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Parses one JSON value surrounded by optional whitespace. nullopt on any
// syntax error, trailing bytes, or nesting deeper than 256 levels.
std::optional<JsonValue> parseJson(std::string_view text);

}  // namespace zelk::framework
