/*
 * Builds the query string of the resolve request, escaping each key and value on its own so that
 * an "&" or "=" inside a value cannot be taken for a separator.
 */
#include "internal/provider/query_encoding.h"

namespace zelk::provider {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale as isalnum would.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  out += escapeQueryComponent(key);
  out += '=';
  out += escapeQueryComponent(value);
}

}  // namespace

std::string escapeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative, and the shift below would give a
    // negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string encodeResolveQuery(std::string_view project, std::string_view environment,
                               std::optional<std::string_view> folder) {
  std::string out;
  appendPair(out, "env", environment);
  if (folder) appendPair(out, "folder", *folder);
  appendPair(out, "project", project);
  return out;
}

}  // namespace zelk::provider
