#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zelk::base {
namespace {

struct RepairCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(Utf8, RepairReplacesEachInvalidByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"valid multibyte", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated 3-byte then ascii",
       "\xE2\x82"
       "a",
       fffd + fffd + "a"},
      {"truncated at end", "ok\xF0\x9F\x98", "ok" + fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong 3-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"ff and fe", "\xFF\xFE", fffd + fffd},
      {"replacement char stays", fffd, fffd},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUtf8(c.in), c.out);
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.in)));
  }
}

TEST(Utf8, DecodeAndAppendRoundTripBoundaries) {
  for (char32_t r :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    appendUtf8(text, r);
    char32_t back = 0;
    ASSERT_EQ(decodeUtf8(text, 0, back), text.size()) << static_cast<std::uint32_t>(r);
    EXPECT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(r));
  }
}

}  // namespace
}  // namespace zelk::base
