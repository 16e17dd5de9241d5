/*
 * Tests decodeMsgpack and encodeMsgpack, which turn MessagePack bytes into typed framework values
 * and back, against byte sequences written out by hand. One shared table of valid encodings feeds
 * four decode-side uses: exact results, failure of each proper prefix, random corruption and a
 * round trip through the encoder. Separate tables hold inputs that must be refused, with a piece
 * of the expected error text, and values whose encoding must match byte for byte. The decoder
 * takes the wanted type along with the bytes, so the same bytes can be right for one type and
 * wrong for another. Other tests build their input in loops, to reach the nesting limit and the
 * wide collection headers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/proto6/dynamic_value_codec.h"
#include "internal/proto6/testing/hex_text.h"

namespace zelk::proto6 {
namespace {

using framework::Type;
using framework::Value;
using testing::hex;

// "C7 03 0C" -> bytes; runs in single quotes ('name') are copied as text.
std::string bytes(std::string_view spec) {
  // The result is a std::string with its own length, so zero bytes survive: "D4 00 00" gives three
  // bytes. Outside quotes and spaces the spec must consist of two-digit hex pairs, since std::stoi
  // throws when it finds no digit to convert. For example "A3 '1e3'" gives A3 31 65 33.
  std::string out;
  for (std::size_t i = 0; i < spec.size();) {
    const char c = spec[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      // A quoted run needs its closing quote, and a quote character can't appear inside the run.
      // Spaces within the run are kept, because the whole run is copied before the scan resumes
      // after the closing quote.
      const std::size_t end = spec.find('\'', i + 1);
      out += spec.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      // The pair is parsed as an int from 0 to 255 and then narrowed to char, so bytes from 80
      // upwards keep their bit pattern even where char is signed.
      out += static_cast<char>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Shared by the decode and encode tables, whose "config object" rows use the same bytes in both
// directions. Changing an attribute here means changing the wire bytes in both rows.
Type configType() {
  return Type::object(
      {{"labels", Type::map(Type::string())}, {"name", Type::string()}, {"value", Type::string()}});
}

// One accepted encoding: `wire` decoded as `type` must equal `want`. The name only labels failure
// messages. The wire is a std::string rather than a C string because many encodings contain zero
// bytes.
struct DecodeCase {
  const char* name;
  std::string wire;
  Type type;
  Value want;
};

// A row added here has to satisfy each test that reads the table: it must decode to `want`, fail
// when cut short at any point, and survive being encoded and decoded again. It also becomes a seed
// for the corruption test. Input that should be refused belongs in the table of
// RejectsMalformedInput instead.
std::vector<DecodeCase> decodeCases() {
  const Type S = Type::string();
  const Type N = Type::number();
  const Type D = Type::dynamic();
  // 300 is 0x012C, so the str16 row has a length with two different non-zero bytes, and reading
  // them in the wrong order would give another length.
  const std::string big(300, 'x');
  // Refined unknowns decode to the same value as plain ones: the payload is checked and then
  // dropped. In "C7 03 0C 81 01 C2" the ext8 header gives 3 payload bytes of type 12, holding a
  // one-entry map from 1 to false. The fixext rows pad with C0 because their payload sizes are
  // fixed, so bytes after the map are accepted. A dynamic value is a pair of type text in JSON
  // form and the value itself; C4 08 counts the 8 characters of "string" with its quotes. Float64
  // input keeps the exact binary value, hence the long expansion next to the plain 0.1 read from
  // text.
  return {
      {"nil", bytes("C0"), S, Value::null(S)},
      {"fixstr", bytes("A2 68 69"), S, Value::string("hi")},
      {"empty fixstr", bytes("A0"), S, Value::string("")},
      {"str8", bytes("D9 02 68 69"), S, Value::string("hi")},
      {"str16", bytes("DA 00 02 68 69"), S, Value::string("hi")},
      {"str32", bytes("DB 00 00 00 02 68 69"), S, Value::string("hi")},
      {"bin8", bytes("C4 02 68 69"), S, Value::string("hi")},
      {"bin16", bytes("C5 00 02 68 69"), S, Value::string("hi")},
      {"bin32", bytes("C6 00 00 00 02 68 69"), S, Value::string("hi")},
      {"str16 long", bytes("DA 01 2C") + big, S, Value::string(big)},
      {"positive fixint", bytes("2A"), N, Value::number("42")},
      {"uint8", bytes("CC C8"), N, Value::number("200")},
      {"uint16", bytes("CD 01 00"), N, Value::number("256")},
      {"uint32", bytes("CE 00 01 11 70"), N, Value::number("70000")},
      {"uint64 max", bytes("CF FF FF FF FF FF FF FF FF"), N, Value::number("18446744073709551615")},
      {"negative fixint", bytes("FF"), N, Value::number("-1")},
      {"int8", bytes("D0 9C"), N, Value::number("-100")},
      {"int16", bytes("D1 FF 7F"), N, Value::number("-129")},
      {"int32", bytes("D2 FF FF FF FF"), N, Value::number("-1")},
      {"int64 min", bytes("D3 80 00 00 00 00 00 00 00"), N, Value::number("-9223372036854775808")},
      {"int8 positive", bytes("D0 05"), N, Value::number("5")},
      {"float32", bytes("CA 3F C0 00 00"), N, Value::number("1.5")},
      {"float64", bytes("CB 3F F8 00 00 00 00 00 00"), N, Value::number("1.5")},
      {"float64 exact text", bytes("CB 3F B9 99 99 99 99 99 9A"), N,
       Value::number("0.1000000000000000055511151231257827021181583404541015625")},
      {"float64 infinity", bytes("CB FF F0 00 00 00 00 00 00"), N, Value::number("-Infinity")},
      {"decimal string", bytes("A3 30 2E 31"), N, Value::number("0.1")},
      {"decimal string beyond int64", bytes("B3 '9223372036854775808'"), N,
       Value::number("9223372036854775808")},
      {"decimal string with exponent", bytes("A3 '1e3'"), N, Value::number("1000")},
      {"decimal bin", bytes("C4 02 '12'"), N, Value::number("12")},
      {"false", bytes("C2"), Type::boolean(), Value::boolean(false)},
      {"true", bytes("C3"), Type::boolean(), Value::boolean(true)},

      {"plain unknown", bytes("D4 00 00"), S, Value::unknown(S)},
      {"unknown any ext type", bytes("D4 05 07"), S, Value::unknown(S)},
      {"unknown empty ext8", bytes("C7 00 05"), N, Value::unknown(N)},
      {"refined not null", bytes("C7 03 0C 81 01 C2"), S, Value::unknown(S)},
      {"refined prefix", bytes("C7 07 0C 82 01 C2 02 A2 61 62"), S, Value::unknown(S)},
      {"refined number bound", bytes("C7 07 0C 82 01 C2 03 92 00 C3"), N, Value::unknown(N)},
      {"refined fixext2", bytes("D5 0C 80 C0"), S, Value::unknown(S)},
      {"refined fixext4", bytes("D6 0C 81 01 C2 C0"), S, Value::unknown(S)},
      {"refined fixext8", bytes("D7 0C 81 01 C2 C0 C0 C0 C0 C0"), S, Value::unknown(S)},
      {"refined fixext16", bytes("D8 0C 81 01 C2 C0 C0 C0 C0 C0 C0 C0 C0 C0 C0 C0 C0 C0"), S,
       Value::unknown(S)},
      {"refined ext16", bytes("C8 00 03 0C 81 01 C2"), S, Value::unknown(S)},
      {"refined ext32", bytes("C9 00 00 00 03 0C 81 01 C2"), S, Value::unknown(S)},
      {"refined unknown keys ignored", bytes("C7 05 0C 82 09 C3 01 C2"), S, Value::unknown(S)},
      {"unknown list", bytes("D4 00 00"), Type::list(S), Value::unknown(Type::list(S))},
      {"refined collection length", bytes("C7 05 0C 82 05 01 06 03"), Type::list(S),
       Value::unknown(Type::list(S))},

      {"list fixarray", bytes("92 A1 61 A1 62"), Type::list(S),
       Value::list(S, {Value::string("a"), Value::string("b")}).value()},
      {"list array16", bytes("DC 00 01 A1 61"), Type::list(S),
       Value::list(S, {Value::string("a")}).value()},
      {"list array32", bytes("DD 00 00 00 01 A1 61"), Type::list(S),
       Value::list(S, {Value::string("a")}).value()},
      {"empty list", bytes("90"), Type::list(S), Value::list(S, {}).value()},
      {"list with null and unknown", bytes("92 C0 D4 00 00"), Type::list(S),
       Value::list(S, {Value::null(S), Value::unknown(S)}).value()},
      {"set", bytes("92 01 02"), Type::set(N),
       Value::set(N, {Value::number("1"), Value::number("2")}).value()},
      {"tuple", bytes("92 A1 61 01"), Type::tuple({S, N}),
       Value::tuple({Value::string("a"), Value::number("1")})},
      {"empty map", bytes("80"), Type::map(S), Value::map(S, {}).value()},
      {"fixmap", bytes("81 A3 65 6E 76 A4 70 72 6F 64"), Type::map(S),
       Value::map(S, {{"env", Value::string("prod")}}).value()},
      {"map16", bytes("DE 00 01 A1 6B A1 76"), Type::map(S),
       Value::map(S, {{"k", Value::string("v")}}).value()},
      {"map32", bytes("DF 00 00 00 01 A1 6B A1 76"), Type::map(S),
       Value::map(S, {{"k", Value::string("v")}}).value()},
      {"config object",
       bytes("83 A6 6C 61 62 65 6C 73 81 A3 65 6E 76 A4 70 72 6F 64 A4 6E 61 6D 65 A2 64 62 A5 76 "
             "61 6C 75 65 C0"),
       configType(),
       Value::object(configType(),
                     {{"labels", Value::map(S, {{"env", Value::string("prod")}}).value()},
                      {"name", Value::string("db")},
                      {"value", Value::null(S)}})
           .value()},
      {"object keys in any order", bytes("82 A1 62 01 A1 61 02"),
       Type::object({{"a", N}, {"b", N}}),
       Value::object(Type::object({{"a", N}, {"b", N}}),
                     {{"a", Value::number("2")}, {"b", Value::number("1")}})
           .value()},
      {"object key as bin", bytes("81 C4 01 61 C3"), Type::object({{"a", Type::boolean()}}),
       Value::object(Type::object({{"a", Type::boolean()}}), {{"a", Value::boolean(true)}})
           .value()},
      {"empty object", bytes("80"), Type::object({}), Value::object(Type::object({}), {}).value()},

      {"dynamic string", bytes("92 C4 08 22 73 74 72 69 6E 67 22 A2 68 69"), D,
       Value::string("hi")},
      {"dynamic type as str", bytes("92 A8 22 73 74 72 69 6E 67 22 A2 68 69"), D,
       Value::string("hi")},
      {"dynamic typed null", bytes("92 C4 08 '\"string\"' C0"), D, Value::null(S)},
      {"dynamic null", bytes("C0"), D, Value::null(D)},
      {"dynamic unknown", bytes("D4 00 00"), D, Value::unknown(D)},
      {"dynamic list", bytes("92 C4 11 '[\"list\",\"number\"]' 91 01"), D,
       Value::list(N, {Value::number("1")}).value()},
      // A tuple's type comes from its elements, dynamic ones included.
      {"tuple with a dynamic element in an object",
       bytes("81 A1 74 91 92 C4 08 '\"string\"' A2 68 69"), Type::object({{"t", Type::tuple({D})}}),
       Value::object(Type::object({{"t", Type::tuple({D})}}),
                     {{"t", Value::tuple({Value::string("hi")})}})
           .value()},
      {"tuple with a dynamic element in a list", bytes("91 91 92 C4 08 '\"number\"' 01"),
       Type::list(Type::tuple({D})),
       Value::list(Type::tuple({D}), {Value::tuple({Value::number("1")})}).value()},
      {"tuple with a dynamic element in a map", bytes("81 A1 6B 91 92 C4 06 '\"bool\"' C3"),
       Type::map(Type::tuple({D})),
       Value::map(Type::tuple({D}), {{"k", Value::tuple({Value::boolean(true)})}}).value()},
  };
}

// Written out and read back, `value` is the same value. A value in a dynamic
// slot is written with its own type, so it is read back through that type.
void expectRoundTrip(const Value& value, const std::string& label) {
  // The encoder gets the value alone, so a string decoded from a dynamic pair is written bare, as
  // A2 68 69. Decoding that as dynamic would look for a pair, which is why the type passed below
  // is the value's own.
  const std::string wire = encodeMsgpack(value);
  base::Result<Value> again = decodeMsgpack(wire, value.type());
  // A failed ASSERT returns from this helper only, so the caller's loop goes on to its next case.
  // It has to come before the dereference of `again` in the next check.
  ASSERT_TRUE(again.ok()) << label << ": " << again.error();
  EXPECT_TRUE(*again == value) << label;
}

// Checks the value and also that a successful result carries an empty error. The ASSERT keeps a
// failed result from being dereferenced, at the price of stopping at the first row that doesn't
// decode.
TEST(MsgpackDecode, AcceptsEveryForm) {
  for (const DecodeCase& c : decodeCases()) {
    base::Result<Value> r = decodeMsgpack(c.wire, c.type);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(*r == c.want) << c.name;
    EXPECT_TRUE(r.error().empty()) << c.name;
  }
}

TEST(MsgpackDecode, EveryPrefixOfAValidEncodingFails) {
  for (const DecodeCase& c : decodeCases()) {
    // The lengths run from 0 to one less than the full size, so the complete encoding is never
    // tried. For A2 68 69 the prefixes are the empty input, A2, and A2 68. They must fail because
    // a MessagePack header says how much has to follow, so a cut always leaves something missing.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      base::Result<Value> r = decodeMsgpack(std::string_view(c.wire).substr(0, n), c.type);
      EXPECT_FALSE(r.ok()) << c.name << " prefix " << n;
      EXPECT_FALSE(r.error().empty()) << c.name << " prefix " << n;
    }
  }
}

TEST(MsgpackDecode, RejectsMalformedInput) {
  const Type S = Type::string();
  const Type N = Type::number();
  const Type obj = Type::object({{"a", S}, {"b", S}});
  // `error` is a fragment, not the full message, so a path may stand in front of it. In the "too
  // long" row the length 0x0401 is 1025 and the payload matches it exactly, 3 bytes of empty map16
  // plus 1022 of padding, so the size alone is what gets refused. The forged rows announce
  // 4294967295 elements or bytes with almost nothing behind them and expect the ordinary
  // end-of-data error. Error paths show attribute names and list indexes, as in ".l[1]", but a map
  // key appears as "[...]" because keys are data.
  struct Case {
    const char* name;
    std::string wire;
    Type type;
    const char* error;
  } cases[] = {
      {"empty", "", S, "unexpected end of data"},
      {"trailing bytes", bytes("A1 61 C0"), S, "unexpected bytes after the value"},
      {"wrong kind", bytes("2A"), S, "string expected, found integer"},
      {"bool for number", bytes("C3"), N, "number expected, found bool"},
      {"string for bool", bytes("A4 74 72 75 65"), Type::boolean(), "bool expected, found string"},
      {"map for list", bytes("80"), Type::list(S), "array expected, found map"},
      {"reserved byte", bytes("C1"), S, "found reserved byte"},
      {"reserved byte skipped in refinements", bytes("C7 03 0C 81 01 C1"), S,
       "invalid unknown value refinements"},
      {"number text", bytes("A3 61 62 63"), N, "invalid number text"},
      {"NaN", bytes("CB 7F F8 00 00 00 00 00 00"), N, "NaN"},
      {"too few attributes", bytes("81 A1 61 C0"), obj,
       "an object with 2 attributes is required (1 given)"},
      {"too many attributes", bytes("83 A1 61 C0 A1 62 C0 A1 63 C0"), obj,
       "an object with 2 attributes is required (3 given)"},
      {"unknown attribute", bytes("82 A1 61 C0 A1 7A C0"), obj, "unsupported attribute"},
      {"duplicate attribute", bytes("82 A1 61 C0 A1 61 C0"), obj, "duplicate attribute \"a\""},
      {"duplicate map key", bytes("82 A1 6B C0 A1 6B C0"), Type::map(S), "duplicate map key"},
      {"non-string map key", bytes("81 01 C0"), Type::map(S), "string expected, found integer"},
      {"tuple length", bytes("91 A1 61"), Type::tuple({S, S}),
       "a tuple of 2 elements is required (1 given)"},
      {"ext type other than 12 with payload", bytes("D5 05 01 02"), S,
       "unsupported extension type"},
      {"refinements not a map", bytes("D5 0C 01 02"), S, "invalid unknown value refinements"},
      {"refinement map cut short", bytes("D5 0C 81 01"), S, "invalid unknown value refinements"},
      {"refinements too long", bytes("C8 04 01 0C DE 00 00") + std::string(1022, '\xC0'), S,
       "refinements too long"},
      {"dynamic not a pair", bytes("91 A1 61"), Type::dynamic(),
       "dynamic value must be a 2-element array"},
      {"dynamic bad type", bytes("92 A4 6E 6F 70 65 C0"), Type::dynamic(),
       "invalid type of a dynamic value"},
      {"forged array32 count", bytes("DD FF FF FF FF C0"), Type::list(S), "unexpected end of data"},
      {"forged map32 count", bytes("DF FF FF FF FF C0 C0"), Type::map(S), "unexpected end of data"},
      {"forged str32 length", bytes("DB FF FF FF FF 61"), S, "unexpected end of data"},
      {"forged ext32 length", bytes("C9 FF FF FF FF 0C 80"), S, "unexpected end of data"},
      {"error names the attribute path", bytes("81 A1 6C 92 A1 61 01"),
       Type::object({{"l", Type::list(S)}}), ".l[1]: string expected, found integer"},
      {"map keys stay out of errors", bytes("81 A6 73 65 63 72 65 74 01"), Type::map(S),
       "[...]: string expected, found integer"},
  };
  // The checks here are EXPECTs, so one wrong message doesn't hide the rows after it. The text is
  // searched for the fragment, and the full message is printed when it isn't found.
  for (const Case& c : cases) {
    base::Result<Value> r = decodeMsgpack(c.wire, c.type);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos)
        << c.name << ": got \"" << r.error() << "\"";
  }
}

TEST(MsgpackDecode, ErrorsNeverQuoteValues) {
  // A mistyped secret must not come back in the error text.
  base::Result<Value> r =
      decodeMsgpack(bytes("81 A1 61 A6 'hunter'"), Type::object({{"a", Type::number()}}));
  // Text is a legal form for a number, so this string isn't refused for its kind but for its
  // content, at a point where the decoder has the text at hand. The result must be a failure
  // first, since an empty error would pass the search below without proving anything.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find("hunter"), std::string::npos) << r.error();
}

TEST(MsgpackDecode, NestingIsBounded) {
  Type deep = Type::string();
  std::string wire = bytes("A0");
  // Type and bytes grow together, one list type and one 91 header per turn. The bytes are
  // therefore valid for the type at every level, and depth is the only reason to refuse them. The
  // loop fixes no exact limit, only that 200 levels exceed it.
  for (int i = 0; i < 200; ++i) {
    deep = Type::list(deep);
    wire = bytes("91") + wire;
  }
  base::Result<Value> r = decodeMsgpack(wire, deep);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();

  // Dynamic wrappers inside dynamic wrappers.
  std::string wrapped = bytes("C0");
  // A9 is the header of a 9-byte string, the word dynamic with its quotes. Since each pair names
  // dynamic as its type, its value is read as another pair, and the depth grows in the data while
  // the requested type stays flat.
  for (int i = 0; i < 200; ++i) wrapped = bytes("92 A9 '\"dynamic\"'") + wrapped;
  r = decodeMsgpack(wrapped, Type::dynamic());
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();

  // Refinement payloads are skipped with the same bound.
  std::string payload = bytes("81 09") + std::string(197, '\x91') + bytes("C0");
  // The length byte C8 is 200: 2 bytes for the map header and key, 197 nested array headers, and
  // the final C0. If the payload changes size, this byte must change too, or the input would fail
  // for its length instead of its depth. The depth shows up as the general refinement error, not
  // as "nested too deeply".
  std::string refined = bytes("C7 C8 0C") + payload;
  r = decodeMsgpack(refined, Type::string());
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("invalid unknown value refinements"), std::string::npos) << r.error();
}

TEST(MsgpackDecode, SurvivesCorruptedInput) {
  // Mutations of valid encodings and random bytes: an answer or an error,
  // never a crash or a read past the end (run under the sanitizers).
  std::mt19937 rng(7);
  // Built once, outside the loop, and reused for all rounds. With the fixed seed the generator
  // yields the same sequence on each run, so the round number in a failure message can be
  // reproduced. Adding or removing rows changes which case a given round picks.
  const std::vector<DecodeCase> cases = decodeCases();
  for (int round = 0; round < 20000; ++round) {
    const DecodeCase& c = cases[rng() % cases.size()];
    std::string wire = c.wire;
    // Every fourth round discards the valid encoding and uses 0 to 23 random bytes. The other
    // rounds keep it and overwrite bytes in place, which leaves most of the structure standing and
    // so gets deeper into the decoder than pure noise usually does.
    if (round % 4 == 0) {
      wire.resize(rng() % 24);
      for (char& b : wire) b = static_cast<char>(rng());
    } else if (!wire.empty()) {
      // Makes 1 to 3 writes, depending on the round. Positions can repeat and a new byte can equal
      // the old one, so the input may still be valid; that is why success is an allowed outcome
      // here.
      for (int k = 0; k < 1 + round % 3; ++k) wire[rng() % wire.size()] = static_cast<char>(rng());
    }
    base::Result<Value> r = decodeMsgpack(wire, c.type);
    // A refusal is fine as long as it says why. The `continue` is needed because the checks after
    // it dereference the result.
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << c.name << " round " << round;
      continue;
    }
    // Whatever the bytes, a decoded value is whole: of the type asked for,
    // and written out and read back it is the same value.
    if (c.type.kind() != Type::Kind::Dynamic) {
      EXPECT_TRUE(r->type() == c.type) << c.name << " round " << round;
    }
    // This also shows that the encoder accepts whatever the decoder lets through, not just the
    // tidy values in the tables.
    expectRoundTrip(*r, std::string(c.name) + " round " + std::to_string(round));
  }
}

// There is no type field because the value brings its own. `wire` is the one exact output
// expected, while the decoder accepts several forms of the same value.
struct EncodeCase {
  const char* name;
  Value value;
  std::string wire;
};

TEST(MsgpackEncode, WritesCompactForms) {
  const Type S = Type::string();
  const Type N = Type::number();
  const Type D = Type::dynamic();
  // Numbers are given as decimal text, so values no double can hold, such as 0.1 or 2^63, reach
  // the encoder exactly.
  auto num = [](const char* t) { return Value::number(t); };
  // Rows sit on both sides of the size limits: 127 fits in one byte and 128 needs CC 80, -32 is E0
  // and -33 needs D0 DF. 2^63 is one past the int64 maximum and goes out as 19 characters of text,
  // hence B3, which is A0 plus 19. 1.5 is exact in binary and becomes a float64, but 0.1 is not
  // and stays text. The text 1e3 is still an integer, 1000 or 0x03E8. A dynamic slot wraps a typed
  // null with its type, while a null or unknown of type dynamic is written bare.
  const EncodeCase cases[] = {
      {"null", Value::null(S), bytes("C0")},
      {"unknown", Value::unknown(S), bytes("D4 00 00")},
      {"refined input still plain", Value::unknown(Type::list(S)), bytes("D4 00 00")},
      {"fixstr", Value::string("hi"), bytes("A2 68 69")},
      {"fixstr 31", Value::string(std::string(31, 'a')), bytes("BF") + std::string(31, 'a')},
      {"str8", Value::string(std::string(32, 'a')), bytes("D9 20") + std::string(32, 'a')},
      {"str16", Value::string(std::string(256, 'a')), bytes("DA 01 00") + std::string(256, 'a')},
      {"str32", Value::string(std::string(65536, 'a')),
       bytes("DB 00 01 00 00") + std::string(65536, 'a')},
      {"42", num("42"), bytes("2A")},
      {"127", num("127"), bytes("7F")},
      {"128", num("128"), bytes("CC 80")},
      {"200", num("200"), bytes("CC C8")},
      {"65535", num("65535"), bytes("CD FF FF")},
      {"70000", num("70000"), bytes("CE 00 01 11 70")},
      {"2^32", num("4294967296"), bytes("CF 00 00 00 01 00 00 00 00")},
      {"-1", num("-1"), bytes("FF")},
      {"-32", num("-32"), bytes("E0")},
      {"-33", num("-33"), bytes("D0 DF")},
      {"-100", num("-100"), bytes("D0 9C")},
      {"-129", num("-129"), bytes("D1 FF 7F")},
      {"-32769", num("-32769"), bytes("D2 FF FF 7F FF")},
      {"int64 min", num("-9223372036854775808"), bytes("D3 80 00 00 00 00 00 00 00")},
      {"1.5", num("1.5"), bytes("CB 3F F8 00 00 00 00 00 00")},
      {"0.1", num("0.1"), bytes("A3 30 2E 31")},
      {"2^63", num("9223372036854775808"), bytes("B3 '9223372036854775808'")},
      {"integer text with exponent", num("1e3"), bytes("CD 03 E8")},
      {"infinity", num("Infinity"), bytes("CB 7F F0 00 00 00 00 00 00")},
      {"true", Value::boolean(true), bytes("C3")},
      {"false", Value::boolean(false), bytes("C2")},
      {"list", Value::list(S, {Value::string("a"), Value::null(S)}).value(), bytes("92 A1 61 C0")},
      {"empty set", Value::set(S, {}).value(), bytes("90")},
      {"tuple", Value::tuple({Value::string("a"), num("1")}), bytes("92 A1 61 01")},
      {"empty map", Value::map(S, {}).value(), bytes("80")},
      {"map sorted", Value::map(S, {{"b", Value::string("2")}, {"a", Value::string("1")}}).value(),
       bytes("82 A1 61 A1 31 A1 62 A1 32")},
      {"config object",
       Value::object(configType(),
                     {{"value", Value::null(S)},
                      {"name", Value::string("db")},
                      {"labels", Value::map(S, {{"env", Value::string("prod")}}).value()}})
           .value(),
       bytes("83 A6 6C 61 62 65 6C 73 81 A3 65 6E 76 A4 70 72 6F 64 A4 6E 61 6D 65 A2 64 62 A5 76 "
             "61 6C 75 65 C0")},
      {"dynamic slot wraps",
       Value::object(Type::object({{"d", D}}), {{"d", Value::string("hi")}}).value(),
       bytes("81 A1 64 92 C4 08 22 73 74 72 69 6E 67 22 A2 68 69")},
      {"dynamic slot typed null",
       Value::object(Type::object({{"d", D}}), {{"d", Value::null(S)}}).value(),
       bytes("81 A1 64 92 C4 08 '\"string\"' C0")},
      {"dynamic slot null",
       Value::object(Type::object({{"d", D}}), {{"d", Value::null(D)}}).value(),
       bytes("81 A1 64 C0")},
      {"dynamic slot unknown",
       Value::object(Type::object({{"d", D}}), {{"d", Value::unknown(D)}}).value(),
       bytes("81 A1 64 D4 00 00")},
      {"list of dynamic", Value::list(D, {Value::number("1")}).value(),
       bytes("91 92 C4 08 '\"number\"' 01")},
  };
  for (const EncodeCase& c : cases) {
    // Both sides are turned into hex so that a mismatch prints as readable bytes, including zeros
    // and control characters.
    EXPECT_EQ(hex(encodeMsgpack(c.value)), hex(c.wire)) << c.name;
  }
}

TEST(MsgpackEncode, LargeCollectionsUseWideHeaders) {
  const Type S = Type::string();
  // Each pair of sizes straddles a header change: 15 is the last count that fits in the one-byte
  // header and 16 the first that doesn't, and 65535 and 65536 do the same for the 16-bit count.
  struct Case {
    std::size_t n;
    const char* arrayHeader;
    const char* mapHeader;
  } cases[] = {
      {15, "9F", "8F"},
      {16, "DC 00 10", "DE 00 10"},
      {65535, "DC FF FF", "DE FF FF"},
      {65536, "DD 00 01 00 00", "DF 00 01 00 00"},
  };
  for (const Case& c : cases) {
    std::vector<Value> elements(c.n, Value::string("x"));
    std::map<std::string, Value> entries;
    // Distinct keys are essential, since a repeated one would leave the map with fewer than n
    // entries and a different header. Null values keep each entry small.
    for (std::size_t i = 0; i < c.n; ++i) entries.emplace(std::to_string(i), Value::null(S));
    const Value list = Value::list(S, elements).value();
    const Value map = Value::map(S, entries).value();
    const std::string listWire = encodeMsgpack(list);
    const std::string mapWire = encodeMsgpack(map);
    const std::string wantList = bytes(c.arrayHeader);
    const std::string wantMap = bytes(c.mapHeader);
    // Only the header is compared, cut to the length of the expected one. The round trip below
    // covers the rest, because a count that didn't match the elements would make decoding fail or
    // give another value.
    EXPECT_EQ(hex(listWire.substr(0, wantList.size())), hex(wantList)) << c.n;
    EXPECT_EQ(hex(mapWire.substr(0, wantMap.size())), hex(wantMap)) << c.n;
    // And they read back as written.
    EXPECT_TRUE(*decodeMsgpack(listWire, list.type()) == list) << c.n;
    EXPECT_TRUE(*decodeMsgpack(mapWire, map.type()) == map) << c.n;
  }
}

// Compares values rather than bytes, because re-encoding picks the compact form: "hi" read from a
// str32 goes out again as a fixstr. The ASSERT stops the test before a failed decode could be
// dereferenced.
TEST(MsgpackEncode, RoundTripsDecodedValues) {
  for (const DecodeCase& c : decodeCases()) {
    base::Result<Value> first = decodeMsgpack(c.wire, c.type);
    ASSERT_TRUE(first.ok()) << c.name;
    expectRoundTrip(*first, c.name);
  }
}

}  // namespace
}  // namespace zelk::proto6
