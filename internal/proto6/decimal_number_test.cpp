#include "internal/proto6/decimal_number.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace zelk::proto6 {
namespace {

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
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or("");
    } else {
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
  EXPECT_EQ(exactDecimal(9007199254740993.0), "9007199254740992");  // rounded on parse

  // The largest and smallest magnitudes expand completely and stay exact.
  const std::string max = exactDecimal(DBL_MAX);
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 6), "179769");
  const std::string tiny = exactDecimal(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.size(), 2u + 1074u);
  EXPECT_EQ(tiny.substr(tiny.size() - 10), "3447265625");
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
  EXPECT_EQ(classifyNumber("1e3")->integer, 1000);
  EXPECT_EQ(classifyNumber("-Infinity")->real, -HUGE_VAL);
  EXPECT_FALSE(classifyNumber("one").has_value());
}

}  // namespace
}  // namespace zelk::proto6
