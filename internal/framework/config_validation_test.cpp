/*
 * Runs the validation over one small schema and checks which values draw a diagnostic.
 * `testSchema` supplies the attribute flags and `config` builds a matching object, so a test
 * states just the three values it cares about.
 */
#include "internal/framework/config_validation.h"

#include <gtest/gtest.h>

namespace zelk::framework {
namespace {

// `id` is optional and computed, `old` is optional and deprecated, `name` is required.
Schema testSchema() {
  Schema schema;
  Attribute id;
  id.name = "id";
  id.optional = true;
  id.computed = true;
  Attribute old;
  old.name = "old";
  old.optional = true;
  old.deprecationMessage = "Use id instead.";
  Attribute name;
  name.name = "name";
  name.required = true;
  schema.attributes = {name, old, id};
  return schema;
}

Value config(Value id, Value old, Value name) {
  return Value::object(testSchema().objectType(),
                       {{"id", std::move(id)}, {"old", std::move(old)}, {"name", std::move(name)}})
      .value();
}

TEST(ValidateConfig, OptionalComputedMaySetAndDeprecatedWarnsWhenKnown) {
  const Value nullString = Value::null(Type::string());
  const Value unknownString = Value::unknown(Type::string());
  EXPECT_TRUE(
      validateConfig(testSchema(), config(Value::string("x"), nullString, Value::string("n")))
          .empty());
  // A deprecated attribute whose value is still unknown gives no warning, and `id` may stay null.
  EXPECT_TRUE(
      validateConfig(testSchema(), config(nullString, unknownString, Value::string("n"))).empty());

  const Diagnostics diags =
      validateConfig(testSchema(), config(nullString, Value::string("v"), Value::string("n")));
  // `id` is null and `name` is set, so the deprecation of `old` is the single finding.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].severity, Severity::Warning);
  EXPECT_EQ(diags[0].summary, "Attribute Deprecated");
  EXPECT_EQ(diags[0].detail, "Use id instead.");
  EXPECT_EQ(diags[0].path, AttributePath::root("old"));
}

TEST(ValidateConfig, WholeNullOrUnknownConfigPasses) {
  // `name` is required, yet no error is due: validation returns before it looks at attributes.
  EXPECT_TRUE(validateConfig(testSchema(), Value::null(testSchema().objectType())).empty());
  EXPECT_TRUE(validateConfig(testSchema(), Value::unknown(testSchema().objectType())).empty());
}

}  // namespace
}  // namespace zelk::framework
