// JSON string literals as Go's encoder writes them.
#pragma once

#include <string>
#include <string_view>

namespace zelk::base {

// How backspace and form feed are escaped. Both forms read back the same;
// each output keeps the bytes its readers have always seen.
enum class JsonControlEscapes {
  Short,    // \b and \f (log records)
  Unicode,  // \u0008 and \u000c (type constraints, reattach configuration)
};

// Appends `text` as a JSON string literal: " and \ escaped, \n \r \t short,
// other control characters, <, >, & and U+2028/U+2029 as \u escapes (lower-
// case hex), each byte that is not valid UTF-8 as \ufffd. Runs of plain bytes
// are copied at once.
void appendJsonString(std::string& out, std::string_view text, JsonControlEscapes controls);

inline std::string jsonQuote(std::string_view text, JsonControlEscapes controls) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text, controls);
  return out;
}

}  // namespace zelk::base
