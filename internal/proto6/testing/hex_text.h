// Bytes as spaced upper-case hex ("82 A1 61"), for readable test failures.
#pragma once

#include <string>
#include <string_view>

namespace zelk::proto6::testing {

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace zelk::proto6::testing
