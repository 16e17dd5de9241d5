/*
 * Tests the cookie comparison and the reading of the offered version list. Whatever the list
 * holds, the version stays 6; only the warnings differ from case to case.
 */
#include "internal/plugin/launch_env.h"

#include <gtest/gtest.h>

namespace zelk::plugin {
namespace {

TEST(CookieTest, OnlyTheExactValue) {
  EXPECT_TRUE(cookieMatches(kMagicCookieValue));
  EXPECT_FALSE(cookieMatches(nullptr));
  EXPECT_FALSE(cookieMatches(""));
  // One character too many here, one too few on the next line: neither a prefix nor a suffix of
  // the value is enough.
  EXPECT_FALSE(cookieMatches((std::string(kMagicCookieValue) + " ").c_str()));
  EXPECT_FALSE(cookieMatches(std::string(kMagicCookieValue).substr(1).c_str()));
}

// Entries are judged one by one, so "," holds two empty ones and gives two warnings with nothing
// between them. 18446744073709551622 is 2^64 + 6: a sum that wrapped around would take it for 6.
TEST(NegotiationTest, AlwaysSixAndReportsEntriesThatAreNotWholeNumbers) {
  struct {
    const char* offered;
    std::string messages;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"5,6", ""},
      {"6,5", ""},
      {"4", ""},
      {"+6,-1,007", ""},
      {"99999999999999999999", R"(server sent invalid plugin version "99999999999999999999")"},
      {"6,", R"(server sent invalid plugin version "")"},
      {",", R"(server sent invalid plugin version ""server sent invalid plugin version "")"},
      {"6.0,v6", R"(server sent invalid plugin version "6.0")"
                 R"(server sent invalid plugin version "v6")"},
      {" 6", R"(server sent invalid plugin version " 6")"},
      {"+", R"(server sent invalid plugin version "+")"},
      // The range of a signed 64-bit integer, nothing wrapped around.
      {"9223372036854775807,-9223372036854775808,+0009223372036854775807", ""},
      {"9223372036854775808", R"(server sent invalid plugin version "9223372036854775808")"},
      {"-9223372036854775809", R"(server sent invalid plugin version "-9223372036854775809")"},
      {"18446744073709551616", R"(server sent invalid plugin version "18446744073709551616")"},
      {"18446744073709551622", R"(server sent invalid plugin version "18446744073709551622")"},
  };
  for (const auto& c : cases) {
    const NegotiatedVersion negotiated = negotiateProtocolVersion(c.offered);
    EXPECT_EQ(negotiated.version, 6);
    // A null `offered` cannot be streamed as text, hence the substitute.
    EXPECT_EQ(negotiated.messages, c.messages) << (c.offered ? c.offered : "(unset)");
  }
}

}  // namespace
}  // namespace zelk::plugin
