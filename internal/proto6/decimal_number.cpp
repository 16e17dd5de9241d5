/*
 * Normalizes decimal texts and decides how a number can be encoded without losing precision.
 * canonicalDecimal() works on the digits as text, so precision is not limited by a machine type.
 * classifyNumber() builds on it: it tries int64 for whole numbers and double for fractions, and
 * keeps the text when neither holds the value exactly. exactDecimal() supplies the exactness test
 * by writing out a double in full, in the same canonical form, so that plain string comparison is
 * enough.
 */
#include "internal/proto6/decimal_number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "internal/base/ascii.h"

namespace zelk::proto6 {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Gathers the digits without the point and tracks a power of ten beside them. "1.5e3" gives digits
// "15" with one fraction digit and exponent 3, so scale 2 and the result "1500".
std::optional<std::string> canonicalDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (base::equalsIgnoringAsciiCase(text, "inf") ||
      base::equalsIgnoringAsciiCase(text, "infinity")) {
    return negative ? "-Infinity" : "Infinity";
  }

  std::size_t pos = 0;
  std::string digits;
  while (pos < text.size() && isDigit(text[pos])) digits += text[pos++];
  std::size_t fractionDigits = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) {
      digits += text[pos++];
      ++fractionDigits;
    }
  }
  // Digits on one side of the point are enough: ".5" and "5." pass, "." does not.
  if (digits.empty()) return std::nullopt;

  // Exponents beyond this bound cannot produce an acceptable text anyway.
  constexpr std::int64_t kExponentCap = 1000000000;
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool negativeExponent = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negativeExponent = text[pos] == '-';
      ++pos;
    }
    if (pos >= text.size() || !isDigit(text[pos])) return std::nullopt;
    while (pos < text.size() && isDigit(text[pos])) {
      // Past the cap, digits are still consumed but no longer added, so a long exponent cannot
      // overflow.
      if (exponent < kExponentCap) exponent = exponent * 10 + (text[pos] - '0');
      ++pos;
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (pos != text.size()) return std::nullopt;

  // value = digits * 10^scale
  std::int64_t scale = exponent - static_cast<std::int64_t>(fractionDigits);
  const std::size_t firstNonZero = digits.find_first_not_of('0');
  // Zero returns before the sign is applied, so "-0.00" becomes "0", whatever the exponent.
  if (firstNonZero == std::string::npos) return "0";
  digits.erase(0, firstNonZero);
  const std::size_t lastNonZero = digits.find_last_not_of('0');
  // Trailing zeros move into the scale: "1200" becomes "12" with scale 2.
  scale += static_cast<std::int64_t>(digits.size() - 1 - lastNonZero);
  digits.erase(lastNonZero + 1);

  const auto n = static_cast<std::int64_t>(digits.size());
  // Length without the sign, computed before expanding so that "1e999999999" is refused without
  // building it. Digits "15" take 4 characters at scale 2 ("1500"), 3 at scale -1 ("1.5") and 5 at
  // scale -3 ("0.015" with its leading zero).
  const std::int64_t length = scale >= 0 ? n + scale : (n > -scale ? n + 1 : 2 + (-scale));
  if (length > static_cast<std::int64_t>(kMaxDecimalDigits)) return std::nullopt;

  std::string out = negative ? "-" : "";
  if (scale >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(scale), '0');
  } else if (n > -scale) {
    const auto point = static_cast<std::size_t>(n + scale);
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-scale - n), '0');
    out += digits;
  }
  return out;
}

std::string exactDecimal(double value) {
  if (value == 0) return "0";
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // 1075 is the exponent bias 1023 plus the 52 fraction bits, which makes the mantissa an integer.
  // For 0.75 the loop below reduces it to 3 * 2^-2, hence two fraction digits.
  int exponent = biased == 0 ? -1074 : biased - 1075;  // subnormal or normal
  if (biased != 0) mantissa |= std::uint64_t{1} << 52;
  while (exponent < 0 && (mantissa & 1) == 0) {
    mantissa >>= 1;
    ++exponent;
  }
  // mantissa * 2^exponent with an odd mantissa has exactly -exponent
  // fraction digits, the last a 5: fixed notation to that precision is the
  // exact value without trailing zeros.
  char text[1 + 309 + 1 + 1074];  // sign, integer digits of DBL_MAX, point, fraction
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                       exponent < 0 ? -exponent : 0);
  if (ec != std::errc()) return "0";  // cannot happen: the buffer fits every double
  return std::string(text, end);
}

std::optional<NumberForm> classifyNumber(std::string_view text) {
  std::optional<std::string> canonical = canonicalDecimal(text);
  if (!canonical) return std::nullopt;
  NumberForm form;
  form.text = *canonical;
  const char* first = form.text.data();
  const char* last = first + form.text.size();
  if (form.text == "Infinity" || form.text == "-Infinity") {
    form.kind = NumberForm::Kind::Float;
    form.real = form.text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  } else if (form.text.find('.') == std::string::npos) {
    // A whole number outside int64 keeps the default kind Text; it is not tried as a double.
    auto [end, ec] = std::from_chars(first, last, form.integer);
    if (ec == std::errc() && end == last) form.kind = NumberForm::Kind::Int;
  } else {
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    // "0.5" survives the round trip and is a Float; "0.1" has no exact double, so it stays Text.
    if (ec == std::errc() && end == last && std::isfinite(d) && exactDecimal(d) == form.text) {
      form.kind = NumberForm::Kind::Float;
      form.real = d;
    }
  }
  return form;
}

}  // namespace zelk::proto6
