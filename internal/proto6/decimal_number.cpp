#include "internal/proto6/decimal_number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace zelk::proto6 {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Unsigned big integer in base 1e9, least significant limb first.
class BigDecimalInt {
 public:
  explicit BigDecimalInt(std::uint64_t v) {
    do {
      limbs_.push_back(static_cast<std::uint32_t>(v % kBase));
      v /= kBase;
    } while (v != 0);
  }
  void multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs_) {
      const std::uint64_t p = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(p % kBase);
      carry = p / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  std::string text() const {
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1000000000;
  std::vector<std::uint32_t> limbs_;
};

}  // namespace

std::optional<std::string> canonicalDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (equalsIgnoreCase(text, "inf") || equalsIgnoreCase(text, "infinity")) {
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
      if (exponent < kExponentCap) exponent = exponent * 10 + (text[pos] - '0');
      ++pos;
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (pos != text.size()) return std::nullopt;

  // value = digits * 10^scale
  std::int64_t scale = exponent - static_cast<std::int64_t>(fractionDigits);
  const std::size_t firstNonZero = digits.find_first_not_of('0');
  if (firstNonZero == std::string::npos) return "0";
  digits.erase(0, firstNonZero);
  const std::size_t lastNonZero = digits.find_last_not_of('0');
  scale += static_cast<std::int64_t>(digits.size() - 1 - lastNonZero);
  digits.erase(lastNonZero + 1);

  const auto n = static_cast<std::int64_t>(digits.size());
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
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = 0;
  if (biased == 0) {
    exponent = -1074;  // subnormal
  } else {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  while (exponent < 0 && (mantissa & 1) == 0) {
    mantissa >>= 1;
    ++exponent;
  }

  BigDecimalInt number(mantissa);
  std::string digits;
  std::size_t fraction = 0;
  if (exponent >= 0) {
    for (int e = exponent; e > 0; e -= 16) number.multiply(1u << (e < 16 ? e : 16));
    digits = number.text();
  } else {
    // mantissa / 2^k == mantissa * 5^k / 10^k
    fraction = static_cast<std::size_t>(-exponent);
    for (std::size_t k = fraction; k > 0; k -= (k < 13 ? k : 13)) {
      std::uint32_t factor = 1;
      for (std::size_t i = 0; i < (k < 13 ? k : 13); ++i) factor *= 5;
      number.multiply(factor);
    }
    digits = number.text();
  }

  std::string out = negative ? "-" : "";
  if (fraction == 0) return out + digits;
  if (digits.size() > fraction) {
    out += digits.substr(0, digits.size() - fraction);
    out += '.';
    out += digits.substr(digits.size() - fraction);
  } else {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
  }
  return out;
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
    auto [end, ec] = std::from_chars(first, last, form.integer);
    if (ec == std::errc() && end == last) form.kind = NumberForm::Kind::Int;
  } else {
    double d = 0;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc() && end == last && std::isfinite(d) && exactDecimal(d) == form.text) {
      form.kind = NumberForm::Kind::Float;
      form.real = d;
    }
  }
  return form;
}

}  // namespace zelk::proto6
