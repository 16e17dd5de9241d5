// Decimal number texts as framework number values carry them.
//
// The canonical form is a plain decimal: an optional "-", the integer digits
// without leading zeros, and a fraction without trailing zeros ("42",
// "-1.5", "0.001"). Infinities are "Infinity" and "-Infinity".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::proto6 {

// Longest canonical text accepted; larger magnitudes are rejected rather
// than expanded digit by digit.
inline constexpr std::size_t kMaxDecimalDigits = 4096;

// Canonical form of a decimal literal: sign, digits, optional fraction,
// optional exponent ("1.5e3", "+0.10", ".5"), or an infinity ("Inf",
// "-infinity"). nullopt when the text is not a number or too large.
std::optional<std::string> canonicalDecimal(std::string_view text);

// The exact decimal value of a finite double, canonical.
std::string exactDecimal(double value);

// How a number is written in MessagePack: the smallest integer form when it
// is an int64, a float64 when that is exact and not an integer, else its
// decimal text.
struct NumberForm {
  enum class Kind { Int, Float, Text };
  Kind kind = Kind::Text;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // canonical
};
// nullopt when `text` is not a number.
std::optional<NumberForm> classifyNumber(std::string_view text);

}  // namespace zelk::proto6
