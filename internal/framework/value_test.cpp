#include "internal/framework/value.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelk::framework {
namespace {

const Type kObjectType =
    Type::object({{"name", Type::string()}, {"labels", Type::map(Type::string())}});

TEST(Value, ObjectRequiresExactlyTheAttributesOfItsType) {
  const Value ok = Value::object(kObjectType, {{"name", Value::string("db")},
                                               {"labels", Value::null(Type::map(Type::string()))}});
  ASSERT_NE(ok.attribute("name"), nullptr);
  EXPECT_EQ(ok.attribute("name")->text(), "db");
  EXPECT_EQ(ok.attribute("missing"), nullptr);

  EXPECT_THROW(Value::object(kObjectType, {{"name", Value::string("db")}}), std::invalid_argument);
  EXPECT_THROW(Value::object(kObjectType, {{"name", Value::string("db")},
                                           {"labels", Value::null(Type::map(Type::string()))},
                                           {"extra", Value::string("x")}}),
               std::invalid_argument);
  EXPECT_THROW(Value::object(kObjectType, {{"name", Value::number("1")},
                                           {"labels", Value::null(Type::map(Type::string()))}}),
               std::invalid_argument);
  EXPECT_THROW(Value::object(kObjectType, {{"nme", Value::string("db")},
                                           {"labels", Value::null(Type::map(Type::string()))}}),
               std::invalid_argument);
  EXPECT_THROW(Value::object(Type::string(), {}), std::invalid_argument);
}

TEST(Value, CollectionsCheckElementTypes) {
  EXPECT_THROW(Value::map(Type::string(), {{"k", Value::boolean(true)}}), std::invalid_argument);
  EXPECT_THROW(Value::list(Type::string(), {Value::number("1")}), std::invalid_argument);
  EXPECT_NO_THROW(Value::list(Type::dynamic(), {Value::number("1"), Value::string("x")}));
  EXPECT_NO_THROW(Value::map(Type::string(), {{"k", Value::unknown(Type::string())}}));
}

// The checked factories give the mismatch as an error, for input decoded
// from outside.
TEST(Value, CheckedFactoriesReturnTheMismatch) {
  const Value labels = Value::null(Type::map(Type::string()));
  const struct {
    const char* name;
    base::Result<Value> result;
    std::string error;
  } cases[] = {
      {"missing attribute", Value::checkedObject(kObjectType, {{"name", Value::string("db")}}),
       "an object with 2 attributes is required (1 given)"},
      {"misnamed attribute",
       Value::checkedObject(kObjectType, {{"nme", Value::string("db")}, {"labels", labels}}),
       R"(object value has no attribute "name")"},
      {"mistyped attribute",
       Value::checkedObject(kObjectType, {{"name", Value::number("1")}, {"labels", labels}}),
       R"(object attribute "name" has type "number" where "string" is required)"},
      {"not an object type", Value::checkedObject(Type::string(), {}),
       R"(object value of non-object type "string")"},
      {"map entry", Value::checkedMap(Type::string(), {{"k", Value::boolean(true)}}),
       R"(map entry of type "bool" where "string" is required)"},
      {"list element", Value::checkedList(Type::string(), {Value::number("1")}),
       R"(list element of type "number" where "string" is required)"},
      {"set element", Value::checkedSequence(Type::set(Type::boolean()), {Value::string("x")}),
       R"(set element of type "string" where "bool" is required)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error(), c.error) << c.name;
  }

  const base::Result<Value> good =
      Value::checkedObject(kObjectType, {{"name", Value::string("db")}, {"labels", labels}});
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(*good, Value::object(kObjectType, {{"name", Value::string("db")}, {"labels", labels}}));
  const base::Result<Value> tuple =
      Value::checkedSequence(Type::tuple({Type::string()}), {Value::string("x")});
  ASSERT_TRUE(tuple.ok());
  EXPECT_EQ(tuple->type(), Type::tuple({Type::string()}));
}

TEST(Value, WhollyKnown) {
  const Value nested =
      Value::list(Type::map(Type::string()),
                  {Value::map(Type::string(), {{"a", Value::string("1")}}),
                   Value::map(Type::string(), {{"b", Value::unknown(Type::string())}})});
  EXPECT_FALSE(nested.isWhollyKnown());
  EXPECT_TRUE(nested.isKnown());
  EXPECT_TRUE(Value::null(Type::string()).isWhollyKnown());
  EXPECT_FALSE(Value::unknown(Type::string()).isWhollyKnown());
  EXPECT_TRUE(Value::map(Type::string(), {{"a", Value::null(Type::string())}}).isWhollyKnown());
}

TEST(Value, Equality) {
  EXPECT_EQ(Value::string("a"), Value::string("a"));
  EXPECT_NE(Value::string("a"), Value::string("b"));
  EXPECT_NE(Value::null(Type::string()), Value::unknown(Type::string()));
  EXPECT_NE(Value::null(Type::string()), Value::null(Type::number()));
  EXPECT_NE(Value::string(""), Value::null(Type::string()));
  EXPECT_NE(Value::string("1"), Value::number("1"));
  EXPECT_EQ(Value::map(Type::string(), {{"a", Value::string("1")}}),
            Value::map(Type::string(), {{"a", Value::string("1")}}));
  EXPECT_NE(Value::map(Type::string(), {{"a", Value::string("1")}}),
            Value::map(Type::string(), {{"a", Value::string("2")}}));
  EXPECT_EQ(Value::set(Type::string(), {Value::string("x"), Value::string("y")}),
            Value::set(Type::string(), {Value::string("y"), Value::string("x")}));
  EXPECT_NE(Value::list(Type::string(), {Value::string("x"), Value::string("y")}),
            Value::list(Type::string(), {Value::string("y"), Value::string("x")}));
  EXPECT_NE(Value::set(Type::string(), {Value::string("x"), Value::string("x")}),
            Value::set(Type::string(), {Value::string("x"), Value::string("y")}));
}

TEST(Value, CopiesShareAndStayImmutable) {
  Value a = Value::map(Type::string(), {{"k", Value::string("v")}});
  const Value b = a;
  a = Value::string("other");
  EXPECT_EQ(b.entries().at("k").text(), "v");
  EXPECT_EQ(&b.entries(), &Value(b).entries());  // copies share the payload
}

TEST(Value, AccessorsOnOtherKindsAreEmpty) {
  const Value s = Value::string("x");
  EXPECT_TRUE(s.elements().empty());
  EXPECT_TRUE(s.entries().empty());
  EXPECT_FALSE(s.boolean());
  EXPECT_EQ(Value::null(Type::string()).text(), "");
  EXPECT_EQ(Value::unknown(kObjectType).attribute("name"), nullptr);
  EXPECT_TRUE(Value().isNull());
  EXPECT_EQ(Value().type().kind(), Type::Kind::Dynamic);
}

}  // namespace
}  // namespace zelk::framework
