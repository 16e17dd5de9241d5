/*
 * Runs quoteText over a table that goes from plain text and escapes to code points shown in hex
 * and bytes that are not valid UTF-8.
 */
#include "internal/provider/quoted_text.h"

#include <gtest/gtest.h>

namespace zelk::provider {
namespace {

TEST(QuotedText, Cases) {
  const struct {
    // A std::string, not a char pointer, so the case that starts with a NUL byte keeps all four of
    // its bytes.
    std::string in;
    // The whole result with its surrounding quotes, so the empty input gives two quote characters.
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xC2\x80\xC2\xA0\xC2\xAD", "\"\\u0080\\u00a0\\u00ad\""},  // C1, NBSP, soft hyphen
      {"\xE2\x80\x8B\xEF\xBB\xBF\xEE\x80\x80", "\"\\u200b\\ufeff\\ue000\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},  // private use, plane 15
      {"\xFF", "\"\\xff\""},
      {"\xE2\x82", "\"\\xe2\\x82\""},           // cut short
      {"\xC0\x80", "\"\\xc0\\x80\""},           // overlong
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelk::provider
