/*
 * Checks goQuote() against a table of inputs and the literals expected for them.
 */
#include "internal/base/go_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::base {
namespace {

TEST(GoQuote, MatchesGoQuoting) {
  // The inputs are std::string so that one can hold a NUL byte, given with an explicit length.
  // Expected texts that contain raw UTF-8 bytes are ordinary literals, because a raw string would
  // keep \xC3 as four characters.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"zelk_secrets", R"("zelk_secrets")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\xC2\xA0nbsp", R"("\u00a0nbsp")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"it's <ok> & fine", R"("it's <ok> & fine")"},
      {"\xC2\x80\xC2\xAD", R"("\u0080\u00ad")"},              // C1 control, soft hyphen
      {"\xE2\x80\x8B\xEE\x80\x80", R"("\u200b\ue000")"},      // zero-width space, private use
      {"\xDB\x9D\xF3\xA0\x80\x81", R"("\u06dd\U000e0001")"},  // format characters
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},           // variation selector: a mark
      {"\xE2\x82", R"("\xe2\x82")"},                          // cut short
      {"\xC0\x80", R"("\xc0\x80")"},                          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                  // encoded surrogate
  };
  // A failure prints the expected literal, which identifies the case since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace zelk::base
