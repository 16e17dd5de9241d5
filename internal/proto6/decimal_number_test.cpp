/*
 * Table-driven checks of the three number helpers, working on plain text and doubles with no codec
 * in between. canonicalDecimal must reduce every accepted spelling in the table to one form and
 * refuse the rest; exactDecimal must write out the full binary value of a double, not its shortest
 * spelling; classifyNumber must choose between integer, double and text. The JSON and MessagePack
 * codecs build their number values from these results, so a changed expectation here changes what
 * they decode or send.
 */
#include "internal/proto6/decimal_number.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace zelk::proto6 {
namespace {

// An exponent only moves the decimal point: 12e-3 becomes 0.012 and -120e-1 becomes -12. Zero
// loses its sign and its exponent, so 0e999999999999 is accepted although 1e5000 is refused for
// its expanded length.
TEST(DecimalNumber, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"+0.000", "0"},
      {"42", "42"},
      {"+42", "42"},
      {"007", "7"},
      {"-1.50", "-1.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"0.1", "0.1"},
      {"1e3", "1000"},
      {"1.5E+2", "150"},
      {"12e-3", "0.012"},
      {"-120e-1", "-12"},
      {"9223372036854775808", "9223372036854775808"},
      {"0e999999999999", "0"},
      {"inf", "Infinity"},
      {"-Infinity", "-Infinity"},
      {"", nullptr},
      {"-", nullptr},
      {".", nullptr},
      {"1e", nullptr},
      {"1e+", nullptr},
      {"0x10", nullptr},
      {"1.2.3", nullptr},
      {" 1", nullptr},
      {"1 ", nullptr},
      {"nan", nullptr},
      {"1e5000", nullptr},  // would expand past the digit limit
      {"1e-5000", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = canonicalDecimal(c.in);
    // A null `out` marks text that must be refused; value_or shows what a wrongly accepted text
    // turned into.
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(DecimalNumber, ExactDecimalOfDoubles) {
  EXPECT_EQ(exactDecimal(0.0), "0");
  EXPECT_EQ(exactDecimal(-0.0), "0");
  EXPECT_EQ(exactDecimal(1.5), "1.5");
  EXPECT_EQ(exactDecimal(-2.25), "-2.25");
  EXPECT_EQ(exactDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(exactDecimal(0.1), "0.1000000000000000055511151231257827021181583404541015625");
  // 2^53 + 1 has no double; the literal lies midway between two neighbours and goes to the even
  // one, 2^53.
  EXPECT_EQ(exactDecimal(9007199254740993.0), "9007199254740992");  // rounded on parse

  // The largest and smallest magnitudes expand completely and stay exact.
  const std::string max = exactDecimal(DBL_MAX);
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 6), "179769");
  const std::string tiny = exactDecimal(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  // The value is 2^-1074, and each halving adds one fraction digit, hence 1074 digits after the
  // two characters of "0.".
  EXPECT_EQ(tiny.size(), 2u + 1074u);
  EXPECT_EQ(tiny.substr(tiny.size() - 10), "3447265625");
}

TEST(DecimalNumber, ExactDecimalAcrossTheRange) {
  // Expansions from an independent exact decimal library: length, first
  // significant digits, last digits. Subnormals need every one of their
  // 1074 fraction digits.
  const double kTiny = std::numeric_limits<double>::denorm_min();
  // `size` counts the whole text with sign and point: -0.1 takes 1 + 2 + 55 = 58 characters.
  const struct {
    const char* name;
    double value;
    std::size_t size;
    const char* leading;
    const char* trailing;
  } cases[] = {
      {"0.5", 0.5, 3, "5", "0.5"},
      {"1/3", 1.0 / 3.0, 56, "33333333333333331482", "92939472198486328125"},
      {"-0.1", -0.1, 58, "10000000000000000555", "21181583404541015625"},
      {"0.1 + 0.2", 0.1 + 0.2, 54, "30000000000000004440", "16169452667236328125"},
      {"1e-7", 1e-7, 75, "99999999999999995474", "90807819366455078125"},
      {"123.456", 123.456, 50, "12345600000000000306", "36328029632568359375"},
      {"2^53 + 2", 9007199254740994.0, 16, "9007199254740994", "9007199254740994"},
      {"2^63", 9223372036854775808.0, 19, "9223372036854775808", "9223372036854775808"},
      {"2^64", 18446744073709551616.0, 20, "18446744073709551616", "18446744073709551616"},
      {"1e22", 1e22, 23, "10000000000000000000", "00000000000000000000"},
      {"1e23", 1e23, 23, "99999999999999991611", "99999999999991611392"},
      {"largest", DBL_MAX, 309, "17976931348623157081", "50404026184124858368"},
      {"smallest normal", DBL_MIN, 1024, "22250738585072013830", "10924625396728515625"},
      {"largest subnormal", std::nextafter(DBL_MIN, 0.0), 1076, "22250738585072008890",
       "80281734466552734375"},
      {"smallest subnormal", kTiny, 1076, "49406564584124654417", "19718265533447265625"},
      {"-3 x smallest subnormal", -3 * kTiny, 1077, "14821969375237396325", "59154796600341796875"},
      {"above smallest normal", std::nextafter(DBL_MIN, 1.0), 1076, "22250738585072018771",
       "19718265533447265625"},
      {"below 1", std::nextafter(1.0, 0.0), 55, "99999999999999988897", "95763683319091796875"},
  };
  for (const auto& c : cases) {
    const std::string text = exactDecimal(c.value);
    EXPECT_EQ(text.size(), c.size) << c.name;
    EXPECT_EQ(text[0] == '-', c.value < 0) << c.name;
    // Starts at the first nonzero digit, past sign, leading zeros and point; the loop then drops a
    // point in between, so 123.456 compares as 123456 and following digits. Short values such as
    // 0.5 yield fewer than 20 digits.
    const std::size_t first = text.find_first_of("123456789");
    std::string significant;
    for (std::size_t i = first; i < text.size() && significant.size() < 20; ++i) {
      if (text[i] != '.') significant += text[i];
    }
    EXPECT_EQ(significant, c.leading) << c.name;
    EXPECT_EQ(text.substr(text.size() - std::string_view(c.trailing).size()), c.trailing) << c.name;
  }
}

TEST(DecimalNumber, ClassifiesAsMessagePackWritesNumbers) {
  using K = NumberForm::Kind;
  struct Case {
    const char* in;
    K kind;
  } cases[] = {
      {"42", K::Int},
      {"-9223372036854775808", K::Int},
      {"9223372036854775807", K::Int},
      {"9223372036854775808", K::Text},  // integer beyond int64
      {"1.5", K::Float},
      {"-0.25", K::Float},
      {"0.1", K::Text},  // not exact in binary
      {"0.1000000000000000055511151231257827021181583404541015625", K::Float},
      {"1e3", K::Int},
      {"Infinity", K::Float},
      {"-Infinity", K::Float},
  };
  for (const Case& c : cases) {
    std::optional<NumberForm> form = classifyNumber(c.in);
    ASSERT_TRUE(form.has_value()) << c.in;
    EXPECT_EQ(form->kind, c.kind) << c.in;
  }
  // The exponent must already be applied in the integer payload, which the kind alone would not
  // show.
  EXPECT_EQ(classifyNumber("1e3")->integer, 1000);
  EXPECT_EQ(classifyNumber("-Infinity")->real, -HUGE_VAL);
  EXPECT_FALSE(classifyNumber("one").has_value());
}

}  // namespace
}  // namespace zelk::proto6
