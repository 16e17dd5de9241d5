/*
 * Exercises decodeJson from bytes to finished value, covering the strict parser and the
 * type-guided conversion together. Two tests compare decoded values with values built through the
 * framework's factories, and two check the error texts. Byte positions and path prefixes are part
 * of what is expected, so rewording an error or moving the point where parsing stops shows up
 * here.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/proto6/dynamic_value_codec.h"

namespace zelk::proto6 {
namespace {

using framework::Type;
using framework::Value;

// One case or more for each kind of type. Expected values carry concrete types: a dynamic slot
// holding "hi" must give a plain string value, with the wrapper gone.
TEST(JsonDecode, FollowsTheType) {
  const Type S = Type::string();
  const Type N = Type::number();
  const Type obj = Type::object({{"labels", Type::map(S)}, {"name", S}, {"value", S}});
  // The 1e400 case lies beyond the largest double, so it passes only if the digits stay text all
  // the way: a 1 followed by 400 zeros. For -1.5e400 one zero is used up by the fraction, leaving
  // 15 and 399 zeros.
  struct Case {
    const char* name;
    const char* json;
    Type type;
    Value want;
  } cases[] = {
      {"string", R"("hi")", S, Value::string("hi")},
      {"null", "null", S, Value::null(S)},
      {"escaped string", R"("a\u00e9\n")", S, Value::string("a\xC3\xA9\n")},
      {"integer", "42", N, Value::number("42")},
      {"negative", "-7", N, Value::number("-7")},
      {"beyond uint64 keeps its digits", "123456789012345678901234567890", N,
       Value::number("123456789012345678901234567890")},
      {"fraction keeps its text", "0.1", N, Value::number("0.1")},
      {"exponent", "1.5e2", N, Value::number("150")},
      {"number as string", R"("0.25")", N, Value::number("0.25")},
      {"bool", "true", Type::boolean(), Value::boolean(true)},
      {"list", R"(["a",null])", Type::list(S),
       Value::list(S, {Value::string("a"), Value::null(S)}).value()},
      {"set", "[1,2]", Type::set(N),
       Value::set(N, {Value::number("1"), Value::number("2")}).value()},
      {"tuple", R"(["a",1])", Type::tuple({S, N}),
       Value::tuple({Value::string("a"), Value::number("1")})},
      {"map", R"({"env":"prod"})", Type::map(S),
       Value::map(S, {{"env", Value::string("prod")}}).value()},
      {"object", R"({"labels":{"env":"prod"},"name":"db","value":null})", obj,
       Value::object(obj, {{"labels", Value::map(S, {{"env", Value::string("prod")}}).value()},
                           {"name", Value::string("db")},
                           {"value", Value::null(S)}})
           .value()},
      {"object with missing attributes", R"({"name":"db"})", obj,
       Value::object(obj, {{"labels", Value::null(Type::map(S))},
                           {"name", Value::string("db")},
                           {"value", Value::null(S)}})
           .value()},
      {"dynamic", R"({"value":"hi","type":"string"})", Type::dynamic(), Value::string("hi")},
      {"dynamic list", R"({"type":["list","number"],"value":[1]})", Type::dynamic(),
       Value::list(N, {Value::number("1")}).value()},
      {"dynamic null", "null", Type::dynamic(), Value::null(Type::dynamic())},
      // Terraform's numbers have arbitrary precision and range.
      {"beyond a double's range", "1e400", N, Value::number("1" + std::string(400, '0'))},
      {"beyond a double's range, negative", "-1.5e400", N,
       Value::number("-15" + std::string(399, '0'))},
      // A tuple's type comes from its elements, dynamic ones included.
      {"tuple with a dynamic element in an object", R"({"t":[{"value":"hi","type":"string"}]})",
       Type::object({{"t", Type::tuple({Type::dynamic()})}}),
       Value::object(Type::object({{"t", Type::tuple({Type::dynamic()})}}),
                     {{"t", Value::tuple({Value::string("hi")})}})
           .value()},
      {"tuple with a dynamic element in a list", R"([[{"value":1,"type":"number"}]])",
       Type::list(Type::tuple({Type::dynamic()})),
       Value::list(Type::tuple({Type::dynamic()}), {Value::tuple({Value::number("1")})}).value()},
      {"tuple with a dynamic element in a map", R"({"k":[{"value":true,"type":"bool"}]})",
       Type::map(Type::tuple({Type::dynamic()})),
       Value::map(Type::tuple({Type::dynamic()}), {{"k", Value::tuple({Value::boolean(true)})}})
           .value()},
  };
  for (const Case& c : cases) {
    base::Result<Value> r = decodeJson(c.json, c.type);
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    // A mismatch prints the case name but not the two values, because the comparison happens
    // inside the boolean.
    EXPECT_TRUE(*r == c.want) << c.name;
  }
}

TEST(JsonDecode, RejectsMalformedAndMistypedInput) {
  const Type S = Type::string();
  const Type obj = Type::object({{"a", S}});
  std::string deep;
  // 100000 brackets that are never closed. The expected complaint is about depth and not about the
  // missing end, so the reader has to stop at its limit instead of recursing through the whole
  // text.
  for (int i = 0; i < 100000; ++i) deep += '[';
  // `json` is a std::string so that the NUL cases can give an explicit length; built from a plain
  // literal, the text would end at the NUL. `error` is only a fragment of the message, enough to
  // tell which check refused the input.
  struct Case {
    const char* name;
    std::string json;
    Type type;
    const char* error;
  } cases[] = {
      {"empty", "", S, "invalid JSON"},
      {"syntax", R"({"a":)", obj, "invalid JSON"},
      {"trailing", R"("a" "b")", S, "invalid JSON"},
      {"bytes after a NUL", std::string("\"a\"\0\"b\"", 7), S, "invalid JSON at byte 4"},
      {"NUL after an object", std::string("{\"a\":\"x\"}\0", 10), obj, "invalid JSON at byte 10"},
      {"wrong kind", "1", S, "string expected, found number"},
      {"number text", R"("ten")", Type::number(), "invalid number text"},
      {"unknown attribute", R"({"a":"x","b":"y"})", obj, "unsupported attribute"},
      {"duplicate attribute", R"({"a":"x","a":"y"})", obj, "duplicate attribute"},
      {"tuple length", R"(["a"])", Type::tuple({S, S}), "a tuple of 2 elements is required"},
      {"dynamic without type", R"({"value":"x"})", Type::dynamic(), "needs value and type"},
      {"dynamic bad type", R"({"value":"x","type":"nope"})", Type::dynamic(), "invalid type"},
      {"path in error", R"({"a":[1]})", Type::object({{"a", Type::list(S)}}),
       ".a[0]: string expected, found number"},
      {"deep nesting", deep, Type::list(S), "nested too deeply"},
  };
  for (const Case& c : cases) {
    base::Result<Value> r = decodeJson(c.json, c.type);
    EXPECT_FALSE(r.ok()) << c.name;
    // Searches for the fragment anywhere in the message, so a path or byte position around it does
    // not matter.
    EXPECT_NE(r.error().find(c.error), std::string::npos)
        << c.name << ": got \"" << r.error() << "\"";
  }
}

// Syntax errors name the byte where the text stopped being JSON: the
// offending byte, or the last byte of a well-formed token that is out of
// place there; the end of the text counts as one byte past it.
TEST(JsonDecode, SyntaxErrorsNameTheByte) {
  // Every case fails while parsing, before the expected type is consulted, so one type is enough
  // for the whole table.
  const Type S = Type::string();
  // With 64 arrays open, a closing bracket is byte 65 and the missing rest is reported at byte 66.
  // One more opening bracket hits the depth limit instead and gives a message without a position.
  const std::string open64(64, '[');
  // A misplaced but complete token is reported at its last byte: in [1 "abc"] the string runs from
  // byte 4 to its closing quote at byte 8. If the token is itself broken, the break wins: in [1
  // "a\x"] the bad escape letter is byte 7. A high surrogate is only known to be unpaired at what
  // follows it, the quote at byte 8, while a lone low surrogate is refused at its own last digit,
  // byte 7.
  const struct {
    const char* name;
    std::string json;
    const char* error;
  } cases[] = {
      {"empty", "", "invalid JSON at byte 1"},
      {"only blanks", "  ", "invalid JSON at byte 3"},
      {"cut-short byte order mark", "\xEF\xBB", "invalid JSON at byte 3"},
      {"wrong byte order mark", "\xEF\xBBx\"a\"", "invalid JSON at byte 3"},
      {"leading zero", "01", "invalid JSON at byte 2"},
      {"leading zero in an array", "[01]", "invalid JSON at byte 3"},
      {"misplaced string ends at its quote", R"([1 "abc"])", "invalid JSON at byte 8"},
      {"misplaced token broken inside", R"([1 "a\x"])", "invalid JSON at byte 7"},
      {"misplaced literal", R"({"a" true})", "invalid JSON at byte 9"},
      {"misplaced number", "[1 1e400]", "invalid JSON at byte 8"},
      {"trailing value", R"("a" "b")", "invalid JSON at byte 7"},
      {"trailing garbage", "1 x", "invalid JSON at byte 3"},
      {"comma before end", "[1,]", "invalid JSON at byte 4"},
      {"comma before object end", R"({"a":1,})", "invalid JSON at byte 8"},
      {"literal", "trux", "invalid JSON at byte 4"},
      {"literal cut short", "tru", "invalid JSON at byte 4"},
      {"fraction without digits", "1.", "invalid JSON at byte 3"},
      {"lone minus", "-", "invalid JSON at byte 2"},
      {"control byte in a string", "\"\x01\"", "invalid JSON at byte 2"},
      {"lone high surrogate", R"("\uD800")", "invalid JSON at byte 8"},
      {"high surrogate before another escape", R"("\uD800\u0041")", "invalid JSON at byte 13"},
      {"lone low surrogate", R"("\uDC00")", "invalid JSON at byte 7"},
      {"cut-short UTF-8", "\"a\xC3\"", "invalid JSON at byte 4"},
      {"overlong UTF-8", "\"\xE0\x80\x80\"", "invalid JSON at byte 3"},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", "invalid JSON at byte 3"},
      {"UTF-8 above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid JSON at byte 3"},
      {"64 open containers", open64 + "]", "invalid JSON at byte 66"},
      {"65 open containers", open64 + "[", "JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    base::Result<Value> r = decodeJson(c.json, S);
    EXPECT_FALSE(r.ok()) << c.name;
    // Compares the whole text, unlike the fragment search above, because an off-by-one position is
    // exactly what this test has to catch.
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// The counterparts of the refused inputs. An escaped NUL contains no zero byte, so it passes the
// raw NUL check and becomes one in the string; its expected value needs the explicit length 3. F4
// 8F BF BF is U+10FFFF, the last code point allowed. For 1e-300 the digit 1 stands at the 300th
// fraction place, after 299 zeros.
TEST(JsonDecode, AcceptsWhatStrictJsonAllows) {
  const Type S = Type::string();
  const Type N = Type::number();
  struct Case {
    const char* name;
    std::string json;
    Type type;
    Value want;
  } cases[] = {
      {"byte order mark", "\xEF\xBB\xBF\"a\"", S, Value::string("a")},
      {"surrogate pair", R"("\uD83D\uDE00")", S, Value::string("\xF0\x9F\x98\x80")},
      {"UTF-8", "\"\xC3\xA9\xF4\x8F\xBF\xBF\"", S, Value::string("\xC3\xA9\xF4\x8F\xBF\xBF")},
      {"escaped NUL", R"("a\u0000b")", S, Value::string(std::string("a\0b", 3))},
      {"negative zero", "-0", N, Value::number("0")},
      {"tiny number", "1e-300", N, Value::number("0." + std::string(299, '0') + "1")},
  };
  for (const Case& c : cases) {
    base::Result<Value> r = decodeJson(c.json, c.type);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(*r == c.want) << c.name;
  }

  // 64 arrays open at once are allowed.
  Type nested = Type::list(S);
  // One list type exists already, so 63 more rounds give 64 levels, matching the 64 brackets
  // below.
  for (int i = 1; i < 64; ++i) nested = Type::list(nested);
  const std::string deepest = std::string(64, '[') + std::string(64, ']');
  base::Result<Value> r = decodeJson(deepest, nested);
  // Success is all that is checked; the innermost array is empty, so no string is decoded.
  EXPECT_TRUE(r.ok()) << r.error();
}

}  // namespace
}  // namespace zelk::proto6
