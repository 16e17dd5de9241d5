// Shared pieces of the fuzz targets: cutting one input into fields, and the
// check that ends a run with a message the fuzzer keeps as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::fuzz {

// The input cut at its first `count - 1` NUL bytes; the last field takes the
// rest (NULs included) and fields the input does not reach are empty.
inline std::vector<std::string_view> splitFields(const std::uint8_t* data, std::size_t size,
                                                 std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    fields.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  fields.push_back(rest);
  fields.resize(count);
  return fields;
}

// `text` with bytes outside printable ASCII as \xNN, for failure messages.
inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

[[noreturn]] inline void checkFailed(const char* file, int line, const char* condition,
                                     const std::string& context) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, context.c_str());
  std::abort();
}

}  // namespace zelk::fuzz

// Aborts with `condition` and `context` (a std::string expression, only
// evaluated on failure) when the condition does not hold.
#define ZELK_FUZZ_CHECK(condition, context)                                                 \
  do {                                                                                      \
    if (!(condition)) ::zelk::fuzz::checkFailed(__FILE__, __LINE__, #condition, (context)); \
  } while (0)
