/*
 * Checks JSON quoting in both control-escape styles, then appending to a string that already has
 * content.
 */
#include "internal/base/json_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::base {
namespace {

// Only the backspace and form feed row differs between the two styles. DEL (0x7f) is kept as it
// is, being neither below 0x20 nor above ASCII. In the invalid-byte row, C3 fails because "("
// cannot continue it, yet "(" itself survives; ED A0 80 gives three replacements, one for each
// byte.
TEST(JsonQuote, EscapesAsGoDoes) {
  const struct {
    const char* name;
    std::string in;
    std::string shortForm;  // JsonControlEscapes::Short
    std::string unicode;    // JsonControlEscapes::Unicode
  } cases[] = {
      {"plain", "zelk_secrets", R"("zelk_secrets")", R"("zelk_secrets")"},
      {"empty", "", R"("")", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"other controls", std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"HTML characters", "<a&b>", R"("\u003ca\u0026b\u003e")", R"("\u003ca\u0026b\u003e")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"valid UTF-8 kept", "caf\xC3\xA9 \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xF0\x9F\x94\x91\"",
       "\"caf\xC3\xA9 \xF0\x9F\x94\x91\""},
      {"each invalid byte replaced", "a\xFF\xC3(\xED\xA0\x80",
       R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")", R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
      {"truncated sequence at the end", "ok\xE2\x80", R"("ok\ufffd\ufffd")", R"("ok\ufffd\ufffd")"},
      // Past the eight-byte fast path: a special byte after a long plain run.
      {"long plain run", "0123456789abcdef<", R"("0123456789abcdef\u003c")",
       R"("0123456789abcdef\u003c")"},
  };
  // The long row has 17 bytes: two eight-byte words pass as plain, and the byte loop then finds
  // the "<".
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuote(c.in, JsonControlEscapes::Short), c.shortForm) << c.name;
    EXPECT_EQ(jsonQuote(c.in, JsonControlEscapes::Unicode), c.unicode) << c.name;
  }
}

// The existing prefix must stay, and only the literal is added, so the object is still open
// afterwards.
TEST(JsonQuote, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendJsonString(out, "v", JsonControlEscapes::Short);
  EXPECT_EQ(out, "{\"k\":\"v\"");
}

}  // namespace
}  // namespace zelk::base
