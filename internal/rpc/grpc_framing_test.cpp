/*
 * Tests gRPC message framing and the text formats beside it: timeouts and percent-encoded status
 * text. The framing tests build frames with framed() and feed them to a MessageDeframer, whole or
 * in pieces, with deframe() draining it after each append. The rest are tables of inputs and
 * expected results.
 */
#include "internal/rpc/grpc_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::rpc {
namespace {

using namespace std::chrono_literals;

// Byte 0 of the prefix is the flag and four length bytes follow, so framed("one") is 5 + 3 = 8
// bytes. The body stays as given whatever the flag claims.
std::string framed(const std::string& body, char flag = 0) {
  std::string frame = newMessageFrame(body.size());
  frame[0] = flag;
  frame.replace(kMessagePrefixSize, body.size(), body);
  return frame;
}

// Feeds `input` in pieces of `piece` bytes; the messages that came out.
std::vector<std::string> deframe(MessageDeframer& deframer, const std::string& input,
                                 std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::string chunk = input.substr(at, piece);
    deframer.append(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    while (deframer.hasMessage()) {
      out.emplace_back(deframer.peek());
      deframer.pop();
    }
  }
  return out;
}

TEST(MessageDeframerTest, MessagesComeOutWholeHoweverTheBytesArrive) {
  const std::string big(70000, 'x');
  const std::string input = framed("one") + framed("") + framed(big) + framed("last");
  // The pieces cut inside the prefix, at its end and inside bodies. With 7, the first piece leaves
  // "one" a byte short; the second brings that byte, the whole empty frame and the first byte of
  // the next prefix, so one append completes two messages.
  for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{7},
                            std::size_t{16384}, input.size()}) {
    MessageDeframer deframer(1 << 20);
    const std::vector<std::string> messages = deframe(deframer, input, piece);
    ASSERT_EQ(messages.size(), 4u) << "piece " << piece;
    EXPECT_EQ(messages[0], "one");
    EXPECT_EQ(messages[1], "");
    EXPECT_EQ(messages[2], big);
    EXPECT_EQ(messages[3], "last");
    EXPECT_EQ(deframer.bufferedBytes(), 0u);
    EXPECT_EQ(deframer.state(), MessageDeframer::State::kOk);
  }
}

TEST(MessageDeframerTest, APartialMessageStaysUntilItsLastByte) {
  MessageDeframer deframer(100);
  const std::string frame = framed("hello");
  deframer.append(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size() - 1);
  EXPECT_FALSE(deframer.hasMessage());
  EXPECT_TRUE(deframer.partial());
  deframer.append(reinterpret_cast<const std::uint8_t*>(frame.data()) + frame.size() - 1, 1);
  ASSERT_TRUE(deframer.hasMessage());
  EXPECT_EQ(deframer.peek(), "hello");
}

TEST(MessageDeframerTest, StopsAtACompressedOrOversizeMessageAsSoonAsItsPrefixIsIn) {
  struct Case {
    const char* name;
    std::string input;
    MessageDeframer::State state;
  };
  // No body ever follows this prefix, so the announced length of 101 alone must trip the limit of
  // 100.
  std::string oversizePrefix = newMessageFrame(101).substr(0, kMessagePrefixSize);
  const Case cases[] = {
      {"compressed", framed("zz", 1), MessageDeframer::State::kCompressed},
      {"compressed after a good one", framed("ok") + framed("zz", 1),
       MessageDeframer::State::kCompressed},
      {"too large, prefix only", oversizePrefix, MessageDeframer::State::kTooLarge},
      {"at the limit", framed(std::string(100, 'a')), MessageDeframer::State::kOk},
      {"flag byte 2", framed("zz", 2), MessageDeframer::State::kCompressed},
  };
  for (const Case& c : cases) {
    MessageDeframer deframer(100);
    EXPECT_EQ(
        deframer.append(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()),
        c.state)
        << c.name;
    if (c.state == MessageDeframer::State::kTooLarge) {
      EXPECT_EQ(deframer.announcedSize(), 101u);
    }
    // Once stopped, nothing more comes out.
    if (c.state != MessageDeframer::State::kOk) {
      // In the row where a complete "ok" comes first, that message is not handed out either, since
      // one append brought both.
      EXPECT_FALSE(deframer.hasMessage()) << c.name;
    }
  }
}

TEST(GrpcTimeoutTest, ParsesEveryUnitAndRefusesMalformedValues) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> expected;
  };
  // Units are case-sensitive: M is minutes, m is milliseconds, and a lowercase s is no unit.
  // 99999999 hours would be about 3.6e20 ns, past the 9.2e18 that a signed 64-bit count holds,
  // hence the cap.
  const Case cases[] = {
      {"1H", 1h},
      {"2M", 2min},
      {"30S", 30s},
      {"250m", 250ms},
      {"7u", 7us},
      {"99999999n", 99999999ns},
      {"0S", 0s},
      {"99999999H", kMaxGrpcTimeout},  // cut, not overflowed
      {"100000000S", std::nullopt},    // nine digits
      {"", std::nullopt},
      {"S", std::nullopt},
      {"10", std::nullopt},
      {"10s", std::nullopt},
      {"-1S", std::nullopt},
      {"1.5S", std::nullopt},
      {" 1S", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseGrpcTimeout(c.text), c.expected) << c.text;
}

TEST(PercentEncodeTest, KeepsPrintableAsciiAndEncodesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Space (0x20) to ~ (0x7E) are kept, except %, the escape sign itself. Other bytes are encoded
  // one by one. The explicit length 4 keeps the zero byte in its string.
  const Case cases[] = {
      {"unknown method /a.B/C", "unknown method /a.B/C"},
      {"100%", "100%25"},
      {"line\nbreak\t", "line%0Abreak%09"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("nul\0", 4), "nul%00"},
      {"\x7f~ ", "%7F~ "},
  };
  for (const Case& c : cases) EXPECT_EQ(percentEncode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelk::rpc
