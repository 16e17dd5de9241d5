/*
 * Checks the JSON form of types in both directions, and type equality. One table fixes the exact
 * text written and reads it back; others hold spellings that are accepted though json() does not
 * write them, and inputs that must be refused. Parsed results are compared with Type::operator==,
 * so the parsing tests depend on equality too.
 */
#include "internal/framework/type.h"

#include <gtest/gtest.h>

namespace zelk::framework {
namespace {

// The object row is built from b, a, B and expects B, a, b, because capitals sort before small
// letters bytewise.
TEST(Type, JsonRoundTrip) {
  const struct {
    Type type;
    const char* json;
  } cases[] = {
      {Type::string(), R"("string")"},
      {Type::number(), R"("number")"},
      {Type::boolean(), R"("bool")"},
      {Type::dynamic(), R"("dynamic")"},
      {Type::map(Type::string()), R"(["map","string"])"},
      {Type::list(Type::string()), R"(["list","string"])"},
      {Type::set(Type::number()), R"(["set","number"])"},
      {Type::list(Type::map(Type::boolean())), R"(["list",["map","bool"]])"},
      {Type::object({}), R"(["object",{}])"},
      {Type::object({{"b", Type::string()}, {"a", Type::number()}, {"B", Type::boolean()}}),
       R"(["object",{"B":"bool","a":"number","b":"string"}])"},
      {Type::tuple({}), R"(["tuple",[]])"},
      {Type::tuple({Type::string(), Type::list(Type::dynamic())}),
       R"(["tuple",["string",["list","dynamic"]]])"},
      {Type::object({{"a<b>", Type::string()}}), R"(["object",{"a\u003cb\u003e":"string"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.json(), c.json);
    std::optional<Type> parsed = Type::fromJson(c.json);
    // ASSERT and not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.json;
    EXPECT_TRUE(*parsed == c.type) << c.json;
  }
}

// Tested in one direction only, as json() would write these types differently. The row ending in
// ["b"] expects a plain object: the optional list leaves no trace in the type.
TEST(Type, FromJsonToleratesWhitespaceAndOptionalAttributes) {
  const struct {
    const char* json;
    Type type;
  } cases[] = {
      {" \"string\"\n", Type::string()},
      {"[ \"map\" ,\t\"string\" ]", Type::map(Type::string())},
      {R"(["object",{"a":"string","b":"number"},["b"]])",
       Type::object({{"a", Type::string()}, {"b", Type::number()}})},
      {R"([ "object" , { "x" : [ "list" , "bool" ] } , [ ] ])",
       Type::object({{"x", Type::list(Type::boolean())}})},
      {R"(["object",{"\u0061\n":"string"}])", Type::object({{"a\n", Type::string()}})},
  };
  for (const auto& c : cases) {
    std::optional<Type> parsed = Type::fromJson(c.json);
    ASSERT_TRUE(parsed.has_value()) << c.json;
    EXPECT_TRUE(*parsed == c.type) << c.json;
  }
}

// Mixes broken JSON, such as a trailing comma or a second value, with valid JSON that is no type,
// such as 42 or an unknown kind.
TEST(Type, FromJsonRejectsMalformed) {
  for (const char* json :
       {"", "string", "\"str\"", "\"string", "[\"map\"]", "[\"map\",\"string\"",
        "[\"map\",\"string\",]", "[\"map\",\"string\",[\"a\"]]", "[\"object\",[]]",
        "[\"object\",{\"a\":\"nope\"}]", "[\"object\",{},[1]]", "[\"tuple\",{}]",
        "[\"widget\",\"string\"]", "\"string\" \"string\"", "[\"list\",\"string\"] x", "42", "null",
        "{\"a\":\"string\"}"}) {
    EXPECT_FALSE(Type::fromJson(json).has_value()) << json;
  }
}

// The brackets balance and the innermost type is valid, so depth is the only ground for refusal.
TEST(Type, FromJsonRejectsDeepNestingWithoutCrashing) {
  std::string json;
  for (int i = 0; i < 100000; ++i) json += "[\"list\",";
  json += "\"string\"";
  for (int i = 0; i < 100000; ++i) json += "]";
  EXPECT_FALSE(Type::fromJson(json).has_value());
}

// The unequal pairs differ in kind, element type, attribute name or tuple length. The last one
// shows that dynamic is no wildcard for equality.
TEST(Type, Equality) {
  EXPECT_TRUE(Type::map(Type::string()) == Type::map(Type::string()));
  EXPECT_FALSE(Type::map(Type::string()) == Type::list(Type::string()));
  EXPECT_FALSE(Type::map(Type::string()) == Type::map(Type::number()));
  EXPECT_FALSE(Type::object({{"a", Type::string()}}) == Type::object({{"b", Type::string()}}));
  EXPECT_FALSE(Type::tuple({Type::string()}) == Type::tuple({}));
  EXPECT_FALSE(Type::string() == Type::dynamic());
}

}  // namespace
}  // namespace zelk::framework
