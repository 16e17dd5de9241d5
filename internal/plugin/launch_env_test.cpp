#include "internal/plugin/launch_env.h"

#include <gtest/gtest.h>

namespace zelk::plugin {
namespace {

TEST(CookieTest, OnlyTheExactValue) {
  EXPECT_TRUE(cookieMatches(kMagicCookieValue));
  EXPECT_FALSE(cookieMatches(nullptr));
  EXPECT_FALSE(cookieMatches(""));
  EXPECT_FALSE(cookieMatches((std::string(kMagicCookieValue) + " ").c_str()));
  EXPECT_FALSE(cookieMatches(std::string(kMagicCookieValue).substr(1).c_str()));
}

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
  };
  for (const auto& c : cases) {
    std::string messages;
    EXPECT_EQ(negotiateProtocolVersion(c.offered, messages), 6);
    EXPECT_EQ(messages, c.messages) << (c.offered ? c.offered : "(unset)");
  }
}

TEST(GoQuoteTest, MatchesPercentQ) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc 6", R"("abc 6")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xc2\xa0\xc2\x85\xe2\x80\x8b\xef\xbb\xbf", R"("\u00a0\u0085\u200b\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want);
}

}  // namespace
}  // namespace zelk::plugin
