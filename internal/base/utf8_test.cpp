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
    // Repair leaves valid text alone and changes invalid text, so validity must equal "input
    // equals output". EF BF BD is itself well-formed, which is why an input that already holds the
    // replacement character stays as it is.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(isValidUtf8(repairUtf8(c.in)));
  }
}

TEST(Utf8, DecodeAndAppendRoundTripBoundaries) {
  // First and last code point of each encoded length, plus D7FF and E000, the neighbours of the
  // surrogate range.
  for (char32_t r :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    appendUtf8(text, r);
    char32_t back = 0;
    ASSERT_EQ(decodeUtf8(text, 0, back), text.size()) << static_cast<std::uint32_t>(r);
    EXPECT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(r));
  }
}

// Where a sequence breaks is what a strict JSON reader reports.
TEST(Utf8, ReadNamesTheByteThatBreaksASequence) {
  const struct {
    const char* name;
    std::string text;
    std::size_t length;
    std::size_t invalidAt;
  } cases[] = {
      {"valid 3-byte", "\xE2\x82\xAC", 3, 0},    {"bad lead", "\xFF", 0, 0},
      {"bad second byte", "\xE0\x80\x80", 0, 1}, {"bad third byte", "\xE2\x82\x41", 0, 2},
      {"cut short", "\xF0\x9F\x98", 0, 3},
  };
  for (const auto& c : cases) {
    const Utf8Sequence got = readUtf8(c.text, 0);
    EXPECT_EQ(got.length, c.length) << c.name;
    // The offset has a meaning only for a failed read. For input cut short it is the text's size:
    // three bytes of a four-byte sequence give 3.
    if (c.length == 0) {
      EXPECT_EQ(got.invalidAt, c.invalidAt) << c.name;
    }
  }
}

TEST(Utf8, UnicodeEscapesPairSurrogatesAndReplaceLoneOnes) {
  const struct {
    const char* name;
    const char* text;
    std::size_t read;
    char32_t rune;
  } cases[] = {
      {"basic", R"(\u00e9x)", 6, 0xE9},
      {"pair", R"(\uD83D\uDE00)", 12, 0x1F600},
      {"high then a non-surrogate escape", R"(\uD83D\u0041)", 6, 0xFFFD},
      {"lone low", R"(\uDE00)", 6, 0xFFFD},
      {"high at the end", R"(\uD83D)", 6, 0xFFFD},
      {"not hex", R"(\u00g9)", 0, 0},
      {"short escape", R"(\n)", 0, 0},
      {"cut short", R"(\u00)", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t rune = 0;
    EXPECT_EQ(decodeUnicodeEscape(c.text, 0, rune), c.read) << c.name;
    if (c.read != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(rune), static_cast<std::uint32_t>(c.rune)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk::base
