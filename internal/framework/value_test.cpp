#include "internal/framework/value.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
