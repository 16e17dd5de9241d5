/*
 * Checks the handshake line and the base64 it carries. Encoded values also go through the
 * harness's decoder, which stands in for the client's, so both sides must agree on the unpadded
 * form.
 */
#include "internal/plugin/handshake.h"

#include <gtest/gtest.h>

#include "internal/plugin/base64.h"
#include "internal/plugin/testing/plugin_harness.h"

namespace zelk::plugin {
namespace {

// The inputs cover each remainder of a length divided by three, zero bytes, and bytes that encode
// to "+" and "/".
TEST(Base64Test, StandardAlphabetPaddedOrNot) {
  struct {
    std::string in, want, padded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8", "+/8="},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in, Base64Padding::None), c.want) << c.in;
    EXPECT_EQ(base64Encode(c.in, Base64Padding::Padded), c.padded) << c.in;
    EXPECT_EQ(testing::decodeBase64RawStd(c.want), c.in) << c.want;
  }
  // What the client's decoder rejects.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zh", "-_8", "Zm9v\n"}) {
    // In turn: padding twice, a lone character holding only six bits, leftover bits that are not
    // zero ("f" is "Zg", not "Zh"), the URL alphabet, and a newline.
    EXPECT_EQ(testing::decodeBase64RawStd(bad), std::nullopt) << bad;
  }
}

// The last case has the flag but no certificate, so its field is empty between two bars.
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
