#include "internal/plugin/handshake.h"

#include <gtest/gtest.h>

#include "internal/plugin/testing/plugin_harness.h"

namespace zelk::plugin {
namespace {

TEST(Base64RawStdTest, StandardAlphabetWithoutPadding) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64RawStd(c.in), c.want) << c.in;
    EXPECT_EQ(testing::decodeBase64RawStd(c.want), c.in) << c.want;
  }
  // What the client's decoder rejects.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zh", "-_8", "Zm9v\n"}) {
    EXPECT_EQ(testing::decodeBase64RawStd(bad), std::nullopt) << bad;
  }
}

TEST(HandshakeLineTest, Fields) {
  struct {
    HandshakeFields fields;
    std::string want;
  } cases[] = {
      {{6, "unix", "/tmp/plugin42", "", false}, "1|6|unix|/tmp/plugin42|grpc|\n"},
      {{6, "unix", "/tmp/plugin42", "foobar", false}, "1|6|unix|/tmp/plugin42|grpc|Zm9vYmFy\n"},
      {{6, "unix", "/tmp/plugin42", "fo", true}, "1|6|unix|/tmp/plugin42|grpc|Zm8|true\n"},
      {{6, "unix", "/tmp/p", "", true}, "1|6|unix|/tmp/p|grpc||true\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshakeLine(c.fields), c.want);
}

}  // namespace
}  // namespace zelk::plugin
