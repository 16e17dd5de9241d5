/*
 * Feeds JSON bodies to decodeResolveResponse and compares either the decoded map or the exact
 * error text. One table holds bodies that must decode, the other bodies that must fail, and each
 * case has a name that is printed when it does not hold.
 */
#include "internal/provider/resolve_response_json.h"

#include <gtest/gtest.h>

namespace zelk::provider {
namespace {

using Secrets = std::map<std::string, std::string>;

// U+FFFD in UTF-8, the character that takes the place of what cannot be decoded.
constexpr const char* kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

struct DecodeCase {
  const char* name;
  // A std::string, so that raw literals and pieces with hex escapes can be mixed. In the long s
  // case the literal is split after \xBF because the "e" that follows would be read as another hex
  // digit.
  std::string body;
  // nullopt means that no map was sent, or that a later null cleared it; an empty Secrets means an
  // empty object was sent. The two are different results.
  std::optional<Secrets> want;
};

TEST(ResolveResponseJson, Decodes) {
  const DecodeCase cases[] = {
      {"pairs", R"({"secrets":{"DB_USER":"app","DB_PASS":"s3cr3t"}})",
       Secrets{{"DB_USER", "app"}, {"DB_PASS", "s3cr3t"}}},
      {"empty object is an empty map", R"({"secrets":{}})", Secrets{}},
      {"no secrets member", R"({})", std::nullopt},
      {"secrets null", R"({"secrets":null})", std::nullopt},
      {"body null", " null\n", std::nullopt},
      {"other members ignored",
       R"({"version":3,"big":1e999,"meta":{"secrets":{"x":"y"},"n":[1,[2,{}]]},"secrets":{"a":"1"},"tail":[true]})",
       Secrets{{"a", "1"}}},
      {"name folded: Secrets", R"({"Secrets":{"a":"1"}})", Secrets{{"a", "1"}}},
      {"name folded: SECRETS", R"({"SECRETS":{"a":"1"}})", Secrets{{"a", "1"}}},
      {"name folded: long s",
       "{\"\xC5\xBF"
       "ecrets\":{\"a\":\"1\"}}",
       Secrets{{"a", "1"}}},
      {"name escaped", R"({"\u0073ecrets":{"a":"1"}})", Secrets{{"a", "1"}}},
      {"near names ignored", R"({"secret":{"a":"1"},"secretss":{"b":"2"},"s\u00e9crets":{}})",
       std::nullopt},
      {"last duplicate wins", R"({"secrets":{"a":"1","a":"2"}})", Secrets{{"a", "2"}}},
      {"repeated secrets adds", R"({"secrets":{"a":"1","b":"1"},"Secrets":{"b":"2","c":"3"}})",
       Secrets{{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"later null clears", R"({"secrets":{"a":"1"},"secrets":null})", std::nullopt},
      {"null then object", R"({"secrets":null,"secrets":{"a":"1"}})", Secrets{{"a", "1"}}},
      {"null value is empty", R"({"secrets":{"a":null,"b":""}})", Secrets{{"a", ""}, {"b", ""}}},
      {"escapes decoded", R"({"secrets":{"k\n":"a\"b\\c\/d\b\f\r\t\u00e9\ud83d\ude00\u0000"}})",
       Secrets{{"k\n", std::string("a\"b\\c/d\b\f\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 18)}}},
      {"escaped backslash before u", R"({"secrets":{"a":"\\ud800"}})", Secrets{{"a", "\\ud800"}}},
      {"lone high surrogate", R"({"secrets":{"a":"x\ud800y"}})",
       Secrets{{"a", "x" + fffd(1) + "y"}}},
      {"lone low surrogate", R"({"secrets":{"a":"\udc00"}})", Secrets{{"a", fffd(1)}}},
      {"high then plain escape", R"({"secrets":{"a":"\ud800\u0041"}})",
       Secrets{{"a", fffd(1) + "A"}}},
      {"high then pair", R"({"secrets":{"a":"\uD800\uD800\uDC00"}})",
       Secrets{{"a", fffd(1) + "\xF0\x90\x80\x80"}}},
      {"surrogate at end", R"({"secrets":{"a":"\ud800"}})", Secrets{{"a", fffd(1)}}},
      {"surrogate in name", R"({"secrets":{"\udfff":"v"}})", Secrets{{fffd(1), "v"}}},
      {"invalid bytes", "{\"secrets\":{\"a\":\"x\xFFy\xC0\x80z\"}}",
       Secrets{{"a", "x" + fffd(1) + "y" + fffd(2) + "z"}}},
      {"cut-short sequence", "{\"secrets\":{\"a\":\"\xE2\x82\"}}", Secrets{{"a", fffd(2)}}},
      {"encoded surrogate", "{\"secrets\":{\"a\":\"\xED\xA0\x80\"}}", Secrets{{"a", fffd(3)}}},
      {"invalid bytes in name", "{\"secrets\":{\"k\xFE\":\"v\"}}", Secrets{{"k" + fffd(1), "v"}}},
      {"valid UTF-8 kept", "{\"secrets\":{\"\xC3\xA9\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}}",
       Secrets{{"\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80"}}},
  };
  for (const DecodeCase& c : cases) {
    const base::Result<resolveResponse> got = decodeResolveResponse(c.body);
    // A failure is recorded and the loop moves on, since there is no decoded value to compare and
    // the other cases should still run.
    if (!got.ok()) {
      ADD_FAILURE() << c.name << ": " << got.error();
      continue;
    }
    // Compares the optional as a whole, so an empty map does not pass for a missing one.
    EXPECT_EQ(got->Secrets, c.want) << c.name;
  }
}

// Covers bodies that are not valid JSON and valid ones with a value of the wrong type. Where both
// faults occur, as in {"secrets":{"a":1},}, the syntax error must win although the number is met
// first.
TEST(ResolveResponseJson, Errors) {
  const struct {
    const char* name;
    std::string body;
    // The full text. Type errors name the JSON kind found and one of three places: the response
    // body, the secrets field or a single value. With true followed by 1 in the same object, the
    // text must speak of the bool, which came first. In the case where a good "secrets" object is
    // followed by the number 2, the pairs already read must not save the result.
    std::string want;
  } cases[] = {
      {"empty body", "", "unexpected end of JSON input"},
      {"trailing data", R"({"secrets":{}} x)", "invalid character 'x' after top-level value"},
      {"second value", R"({"secrets":{}}{})", "invalid character '{' after top-level value"},
      {"syntax before type", R"({"secrets":{"a":1},})",
       "invalid character '}' looking for beginning of object key string"},
      {"cut short", R"({"secrets":{"a":1})", "unexpected end of JSON input"},
      {"number value", R"({"secrets":{"a":1}})",
       "json: cannot unmarshal number into a secrets value of type string"},
      {"bool value", R"({"secrets":{"a":"x","b":false}})",
       "json: cannot unmarshal bool into a secrets value of type string"},
      {"array value", R"({"secrets":{"a":["x"]}})",
       "json: cannot unmarshal array into a secrets value of type string"},
      {"object value", R"({"secrets":{"a":{"b":"c"}}})",
       "json: cannot unmarshal object into a secrets value of type string"},
      {"first mismatch reported", R"({"secrets":{"a":true,"b":1}})",
       "json: cannot unmarshal bool into a secrets value of type string"},
      {"secrets a string", R"({"secrets":"x"})",
       "json: cannot unmarshal string into field secrets of type object"},
      {"secrets an array", R"({"Secrets":[]})",
       "json: cannot unmarshal array into field secrets of type object"},
      {"secrets a number", R"({"secrets":{"a":"1"},"secrets":2})",
       "json: cannot unmarshal number into field secrets of type object"},
      {"body an array", R"([{"secrets":{}}])",
       "json: cannot unmarshal array into the response body of type object"},
      {"body a string", R"("secrets")",
       "json: cannot unmarshal string into the response body of type object"},
      {"body a number", "42",
       "json: cannot unmarshal number into the response body of type object"},
      {"body a bool", "true", "json: cannot unmarshal bool into the response body of type object"},
  };
  for (const auto& c : cases) {
    const base::Result<resolveResponse> got = decodeResolveResponse(c.body);
    // Does not end the test, so the remaining cases are still tried.
    EXPECT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelk::provider
