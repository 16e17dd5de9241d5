/*
 * Checks how values are built, queried, compared and copied. Two table tests call the factories
 * with input that must be refused, expecting an exact error text, and with input that must pass,
 * expecting a type. In both, the factories run while the table is built, and the loop afterwards
 * only inspects the stored results. The other tests unwrap a result with value() straight away,
 * because their input fits the type. The tests share one constant object type and no mutable
 * state.
 */
#include "internal/framework/value.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::framework {
namespace {

// Two attributes of different types, so that a wrong count, a wrong name and a wrong type can each
// be provoked separately.
const Type kObjectType =
    Type::object({{"name", Type::string()}, {"labels", Type::map(Type::string())}});

TEST(Value, ObjectHoldsItsAttributes) {
  const base::Result<Value> ok = Value::object(
      kObjectType,
      {{"name", Value::string("db")}, {"labels", Value::null(Type::map(Type::string()))}});
  // Ends the test on failure, since the lines below reach into the result with ->, which needs a
  // value.
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_NE(ok->attribute("name"), nullptr);
  EXPECT_EQ(ok->attribute("name")->text(), "db");
  EXPECT_EQ(ok->attribute("missing"), nullptr);
}

// The factories check their input against the type and give a mismatch as
// an error.
TEST(Value, FactoriesReturnTheMismatch) {
  // A null map still carries its map type, so it fills the labels slot and leaves each object case
  // with only the mismatch it is named for.
  const Value labels = Value::null(Type::map(Type::string()));
  // The misnamed case gives 2 entries for 2 attributes, so the count message does not apply and
  // the lookup of "name" is what fails. The two sequence cases expect the same wording as list and
  // set called directly.
  const struct {
    const char* name;
    base::Result<Value> result;
    std::string error;
  } cases[] = {
      {"missing attribute", Value::object(kObjectType, {{"name", Value::string("db")}}),
       "an object with 2 attributes is required (1 given)"},
      {"extra attribute",
       Value::object(kObjectType,
                     {{"name", Value::string("db")}, {"labels", labels}, {"extra", labels}}),
       "an object with 2 attributes is required (3 given)"},
      {"misnamed attribute",
       Value::object(kObjectType, {{"nme", Value::string("db")}, {"labels", labels}}),
       R"(object value has no attribute "name")"},
      {"mistyped attribute",
       Value::object(kObjectType, {{"name", Value::number("1")}, {"labels", labels}}),
       R"(object attribute "name" has type "number" where "string" is required)"},
      {"not an object type", Value::object(Type::string(), {}),
       R"(object value of non-object type "string")"},
      {"map entry", Value::map(Type::string(), {{"k", Value::boolean(true)}}),
       R"(map entry of type "bool" where "string" is required)"},
      {"list element", Value::list(Type::string(), {Value::number("1")}),
       R"(list element of type "number" where "string" is required)"},
      {"set element", Value::set(Type::boolean(), {Value::string("x")}),
       R"(set element of type "string" where "bool" is required)"},
      {"set element of a sequence",
       Value::sequence(Type::set(Type::boolean()), {Value::string("x")}),
       R"(set element of type "string" where "bool" is required)"},
      {"list element of a sequence",
       Value::sequence(Type::list(Type::boolean()), {Value::string("x")}),
       R"(list element of type "string" where "bool" is required)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result.ok()) << c.name;
    // The whole text is compared, so rewording a message in a factory means changing it here too.
    EXPECT_EQ(c.result.error(), c.error) << c.name;
  }
}

TEST(Value, FactoriesAcceptWhatFits) {
  // The expected type is the one asked for, not one worked out from the content: a number and a
  // string in a dynamic list still give a list of dynamic.
  const struct {
    const char* name;
    base::Result<Value> result;
    Type type;
  } cases[] = {
      {"any element in a dynamic list",
       Value::list(Type::dynamic(), {Value::number("1"), Value::string("x")}),
       Type::list(Type::dynamic())},
      {"unknown map entry", Value::map(Type::string(), {{"k", Value::unknown(Type::string())}}),
       Type::map(Type::string())},
      {"tuple sequence", Value::sequence(Type::tuple({Type::string()}), {Value::string("x")}),
       Type::tuple({Type::string()})},
      {"set sequence", Value::sequence(Type::set(Type::string()), {Value::string("x")}),
       Type::set(Type::string())},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.result.ok()) << c.name << ": " << c.result.error();
    EXPECT_EQ(c.result->type(), c.type) << c.name;
  }
}

// The unknown sits two levels down, in the second map of the list, so the check has to descend
// through both levels and go on past a first element that is known. The list itself is still
// known, because isKnown() looks at the outer state alone.
TEST(Value, WhollyKnown) {
  const Value nested =
      Value::list(Type::map(Type::string()),
                  {Value::map(Type::string(), {{"a", Value::string("1")}}).value(),
                   Value::map(Type::string(), {{"b", Value::unknown(Type::string())}}).value()})
          .value();
  EXPECT_FALSE(nested.isWhollyKnown());
  EXPECT_TRUE(nested.isKnown());
  // Null counts as known here, at the top and inside a map; only an unknown makes the answer
  // false.
  EXPECT_TRUE(Value::null(Type::string()).isWhollyKnown());
  EXPECT_FALSE(Value::unknown(Type::string()).isWhollyKnown());
  EXPECT_TRUE(
      Value::map(Type::string(), {{"a", Value::null(Type::string())}}).value().isWhollyKnown());
}

TEST(Value, Equality) {
  EXPECT_EQ(Value::string("a"), Value::string("a"));
  EXPECT_NE(Value::string("a"), Value::string("b"));
  EXPECT_NE(Value::null(Type::string()), Value::unknown(Type::string()));
  // The state is the same on both sides, so the type alone makes the difference.
  EXPECT_NE(Value::null(Type::string()), Value::null(Type::number()));
  EXPECT_NE(Value::string(""), Value::null(Type::string()));
  // Both hold the text "1" and differ only in type.
  EXPECT_NE(Value::string("1"), Value::number("1"));
  EXPECT_EQ(Value::map(Type::string(), {{"a", Value::string("1")}}).value(),
            Value::map(Type::string(), {{"a", Value::string("1")}}).value());
  EXPECT_NE(Value::map(Type::string(), {{"a", Value::string("1")}}).value(),
            Value::map(Type::string(), {{"a", Value::string("2")}}).value());
  EXPECT_EQ(Value::set(Type::string(), {Value::string("x"), Value::string("y")}).value(),
            Value::set(Type::string(), {Value::string("y"), Value::string("x")}).value());
  EXPECT_NE(Value::list(Type::string(), {Value::string("x"), Value::string("y")}).value(),
            Value::list(Type::string(), {Value::string("y"), Value::string("x")}).value());
  // Duplicates count. Both sets have two elements and each element of the first occurs in the
  // second, so a comparison by size and one-way containment would wrongly call them equal.
  EXPECT_NE(Value::set(Type::string(), {Value::string("x"), Value::string("x")}).value(),
            Value::set(Type::string(), {Value::string("x"), Value::string("y")}).value());
}

TEST(Value, CopiesShareAndStayImmutable) {
  Value a = Value::map(Type::string(), {{"k", Value::string("v")}}).value();
  const Value b = a;
  // Assigning to a replaces what a refers to and leaves the map that b shares with it untouched.
  a = Value::string("other");
  EXPECT_EQ(b.entries().at("k").text(), "v");
  // The temporary copy lives until the end of this statement, so both references are valid while
  // their addresses are compared.
  EXPECT_EQ(&b.entries(), &Value(b).entries());  // copies share the payload
}

TEST(Value, AccessorsOnOtherKindsAreEmpty) {
  const Value s = Value::string("x");
  EXPECT_TRUE(s.elements().empty());
  EXPECT_TRUE(s.entries().empty());
  EXPECT_FALSE(s.boolean());
  // Null text reads the same as an empty string, so a caller that must tell them apart has to ask
  // for the state first.
  EXPECT_EQ(Value::null(Type::string()).text(), "");
  // The type does name this attribute, but an unknown object has no entries to find it in.
  EXPECT_EQ(Value::unknown(kObjectType).attribute("name"), nullptr);
  EXPECT_TRUE(Value().isNull());
  EXPECT_EQ(Value().type().kind(), Type::Kind::Dynamic);
}

}  // namespace
}  // namespace zelk::framework
