/*
 * Checks what a BodyReader keeps of a body and why it stops, for plain and gzip input. The gzip
 * input is compressed in memory and fed to take(), then body() and stop() are compared, both of
 * which remain readable after a stop. Decoding has to be switched on before the first bytes are
 * taken.
 */
#include "internal/httpclient/body_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace zelk::httpclient {
namespace {

// Returns one complete gzip member. 16 + MAX_WBITS selects the gzip wrapper, the only one the
// reader accepts, and deflateBound sizes the buffer so that a single Z_FINISH call can write
// everything.
std::string gzipped(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

TEST(BodyReaderTest, UndoesGzipMembersInARowAndStopsAtWhatIsNotGzip) {
  using Stop = BodyReader::Stop;
  const std::string one = gzipped("hello ");
  const std::string two = gzipped("world");
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
    Stop stop;
  };
  // The cut removes 6 of the 8 trailer bytes but no compressed data, so "world" comes out whole
  // and no error has been met. Garbage fails as the header of a next member, after "hello " was
  // kept.
  const Case cases[] = {
      {"one member", one, "hello ", Stop::kNone},
      {"two members", one + two, "hello world", Stop::kNone},
      {"trailing garbage", one + "garbage", "hello ", Stop::kCorrupt},
      {"not gzip", "plain text", "", Stop::kCorrupt},
      {"cut short", two.substr(0, two.size() - 6), "world", Stop::kNone},
  };
  for (const Case& c : cases) {
    BodyReader reader;
    ASSERT_TRUE(reader.decodeGzip());
    // Byte by byte, as the slowest server would send it.
    for (char byte : c.wire) {
      if (!reader.take(&byte, 1)) break;
    }
    EXPECT_EQ(reader.body(), c.body) << c.name;
    EXPECT_EQ(reader.stop(), c.stop) << c.name;
  }
}

TEST(BodyReaderTest, StopsAtTheLimitAndAtAPrefix) {
  BodyReader limited(10);
  // Filling the limit exactly is allowed; the eleventh byte is what stops the reader.
  EXPECT_TRUE(limited.take("0123456789", 10));
  EXPECT_FALSE(limited.take("x", 1));
  EXPECT_EQ(limited.stop(), BodyReader::Stop::kLimitReached);

  BodyReader bomb(1000);
  ASSERT_TRUE(bomb.decodeGzip());
  // The zeros compress to a small input, but the first decoded piece already exceeds 1000 bytes
  // and is refused whole.
  const std::string wire = gzipped(std::string(100000, '\0'));
  EXPECT_FALSE(bomb.take(wire.data(), wire.size()));
  EXPECT_EQ(bomb.stop(), BodyReader::Stop::kLimitReached);
  EXPECT_LE(bomb.body().size(), 1000u);

  BodyReader prefix;
  prefix.keepAtMost(4);
  // False although nothing failed: the 13 bytes are trimmed to 4 and kept, and the reader wants no
  // more.
  EXPECT_FALSE(prefix.take("redirect body", 13));
  EXPECT_EQ(prefix.body(), "redi");
  EXPECT_EQ(prefix.stop(), BodyReader::Stop::kEnough);
}

}  // namespace
}  // namespace zelk::httpclient
