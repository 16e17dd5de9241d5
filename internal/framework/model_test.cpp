/*
 * Tests the path from block values to model structs and back, together with the typed values and
 * the schema type it rests on. The first tests fix how null, unknown and empty differ, then what
 * the converters accept and report. The ModelBinding tests go through Config::get and State::set
 * with a small model, covering whole-object null and unknown, missing or mistyped attributes and a
 * state type the model does not fit. The last one checks the object type and lookup of a Schema.
 */
#include "internal/framework/model.h"

#include <gtest/gtest.h>

#include "internal/framework/schema.h"

namespace zelk::framework {
namespace {

// Binds three of the four attributes of kType, one of them a map, so that both kinds of bound
// member and an attribute without a member are exercised.
struct exampleModel {
  StringValue Name;
  StringValue Folder;
  StringMapValue Values;

  static const ModelBinding<exampleModel>& binding() {
    // A function-local static is built once, on first use, and its order here is the order in
    // which decode reports problems.
    static const ModelBinding<exampleModel> b{{"name", &exampleModel::Name},
                                              {"folder", &exampleModel::Folder},
                                              {"values", &exampleModel::Values}};
    return b;
  }
};

// "unbound" has no member in exampleModel: decode must pass over it, and encode must still supply
// it for the object to fit this type.
const Type kType = Type::object({{"name", Type::string()},
                                 {"folder", Type::string()},
                                 {"values", Type::map(Type::string())},
                                 {"unbound", Type::string()}});

TEST(TypedValues, StringStates) {
  EXPECT_TRUE(StringValue().isNull());
  // Null and unknown both read as empty text, so text() cannot tell them from a known empty
  // string; callers have to ask isNull() or isUnknown().
  EXPECT_EQ(StringValue::null().text(), "");
  EXPECT_EQ(StringValue::unknown().text(), "");
  EXPECT_TRUE(StringValue::unknown().isUnknown());
  const StringValue empty = StringValue::known("");
  EXPECT_FALSE(empty.isNull());
  EXPECT_FALSE(empty.isUnknown());
  // A known "" is a value in its own right. If it compared equal to null, an attribute set to ""
  // would be lost on a round trip.
  EXPECT_NE(empty, StringValue::null());

  // Each state must keep its string type on the way out, because Value::object checks attribute
  // types when a model is encoded.
  EXPECT_EQ(StringValue::null().toValue(), Value::null(Type::string()));
  EXPECT_EQ(StringValue::unknown().toValue(), Value::unknown(Type::string()));
  EXPECT_EQ(StringValue::known("x").toValue(), Value::string("x"));
}

TEST(TypedValues, StringMapFromPairs) {
  // No pairs at all means null, while an empty set of pairs means a known empty map.
  EXPECT_TRUE(StringMapValue::from(std::nullopt).isNull());
  const StringMapValue empty = StringMapValue::from(StringMapValue::Elements{});
  EXPECT_FALSE(empty.isNull());
  EXPECT_TRUE(empty.elements().empty());
  EXPECT_EQ(empty.toValue().value(), Value::map(Type::string(), {}).value());
  EXPECT_EQ(StringMapValue::null().toValue().value(), Value::null(Type::map(Type::string())));
  EXPECT_EQ(StringMapValue::unknown().toValue().value(), Value::unknown(Type::map(Type::string())));
  // An empty element text stays a known element and does not turn into null.
  EXPECT_EQ(StringMapValue::from(StringMapValue::Elements{{"k", ""}}).toValue().value(),
            Value::map(Type::string(), {{"k", Value::string("")}}).value());
}

// One Diagnostics object is shared by all conversions, so the single check at the end shows that
// none of them reported anything.
TEST(TypedValues, ConvertersAcceptMatchingValues) {
  Diagnostics diags;
  EXPECT_EQ(stringFromValue(Value::null(Type::string()), "a", diags), StringValue::null());
  EXPECT_EQ(stringFromValue(Value::unknown(Type::string()), "a", diags), StringValue::unknown());
  EXPECT_EQ(stringFromValue(Value::string("v"), "a", diags), StringValue::known("v"));
  EXPECT_EQ(stringMapFromValue(Value::null(Type::map(Type::string())), "m", diags),
            StringMapValue::null());
  EXPECT_EQ(stringMapFromValue(Value::unknown(Type::map(Type::string())), "m", diags),
            StringMapValue::unknown());
  EXPECT_EQ(stringMapFromValue(Value::map(Type::string(), {{"k", Value::string("v")}}).value(), "m",
                               diags),
            StringMapValue::known({{"k", "v"}}));
  EXPECT_TRUE(diags.empty());
}

// Each case must give exactly one error and a null result. A wrong outer type is reported at the
// attribute itself, a bad element at the attribute plus its key.
TEST(TypedValues, ConvertersReportMismatchWithPath) {
  // The flag `map` picks the converter under test, not the type of `value`: "map as string" holds
  // a map but goes through stringFromValue.
  const struct {
    const char* name;
    bool map;
    Value value;
    AttributePath path;
  } cases[] = {
      {"number as string", false, Value::number("1"), AttributePath::root("attr")},
      {"map as string", false, Value::map(Type::string(), {}).value(), AttributePath::root("attr")},
      {"string as map", true, Value::string("x"), AttributePath::root("attr")},
      {"map of number", true, Value::map(Type::number(), {{"k", Value::number("1")}}).value(),
       AttributePath::root("attr").withKey("k")},
      {"null element", true,
       Value::map(Type::string(), {{"k", Value::null(Type::string())}}).value(),
       AttributePath::root("attr").withKey("k")},
      {"unknown element", true,
       Value::map(Type::string(),
                  {{"a", Value::string("ok")}, {"k", Value::unknown(Type::string())}})
           .value(),
       AttributePath::root("attr").withKey("k")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    if (c.map) {
      // Holds for "unknown element" too, where "a" converts well: a partly good map is not
      // returned.
      EXPECT_TRUE(stringMapFromValue(c.value, "attr", diags).isNull());
    } else {
      EXPECT_TRUE(stringFromValue(c.value, "attr", diags).isNull());
    }
    // ASSERT rather than EXPECT, since the lines below index diags[0].
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].severity, Severity::Error);
    EXPECT_EQ(diags[0].summary, "Value Conversion Error");
    EXPECT_EQ(diags[0].path, c.path);
  }
}

// Decodes a block, changes the model, encodes it and decodes the result again. Known, empty and
// null values have to survive, and the unbound attribute must not.
TEST(ModelBinding, DecodeEncodeRoundTrip) {
  const Value config = Value::object(kType, {{"name", Value::string("db")},
                                             {"folder", Value::string("")},
                                             {"values", Value::null(Type::map(Type::string()))},
                                             {"unbound", Value::string("kept out of the model")}})
                           .value();
  exampleModel model;
  Config cfg{config};
  EXPECT_TRUE(cfg.get(model).empty());
  EXPECT_EQ(model.Name, StringValue::known("db"));
  // The folder was given as "", so it has to arrive as known and empty, not as null.
  EXPECT_EQ(model.Folder, StringValue::known(""));
  EXPECT_TRUE(model.Values.isNull());

  model.Values = StringMapValue::known({{"A", "1"}, {"B", ""}});
  // The state starts from the configuration for the sake of its type: State::set encodes into the
  // type of the value already held, then replaces that value.
  State state{config};
  EXPECT_TRUE(state.set(model).empty());
  const Value& out = state.raw;
  EXPECT_EQ(out.type(), kType);
  EXPECT_EQ(*out.attribute("name"), Value::string("db"));
  EXPECT_EQ(*out.attribute("folder"), Value::string(""));
  // The configuration held text here. It is null now because encode starts every attribute of the
  // type as null and overwrites just the bound ones; nothing is carried over from the old state.
  EXPECT_EQ(*out.attribute("unbound"), Value::null(Type::string()));
  EXPECT_EQ(
      *out.attribute("values"),
      Value::map(Type::string(), {{"A", Value::string("1")}, {"B", Value::string("")}}).value());

  // Starts from default (null) members, so equality below shows that the values came from the
  // encoded state.
  exampleModel back;
  EXPECT_TRUE(Config{out}.get(back).empty());
  EXPECT_EQ(back.Values, model.Values);
  EXPECT_EQ(back.Folder, model.Folder);
}

// A null or unknown block has no attributes to look up, so decode fills each bound member with the
// same state and reports nothing.
TEST(ModelBinding, DecodeWholeNullOrUnknownObject) {
  exampleModel model;
  // A leftover value shows that decoding overwrites members and does not merely leave defaults in
  // place.
  model.Name = StringValue::known("old");
  EXPECT_TRUE(Config{Value::null(kType)}.get(model).empty());
  EXPECT_TRUE(model.Name.isNull());
  EXPECT_TRUE(model.Values.isNull());
  // Uses the same model again, so every member has to move from null to unknown.
  EXPECT_TRUE(Config{Value::unknown(kType)}.get(model).empty());
  EXPECT_TRUE(model.Name.isUnknown());
  EXPECT_TRUE(model.Values.isUnknown());
}

// "name" is present with the wrong type and "folder" is absent. Decoding goes on after each
// problem, so both are reported in one pass.
TEST(ModelBinding, MissingOrMistypedAttributeIsReported) {
  const Type partial =
      Type::object({{"name", Type::number()}, {"values", Type::map(Type::string())}});
  const Value config = Value::object(partial, {{"name", Value::number("3")},
                                               {"values", Value::null(Type::map(Type::string()))}})
                           .value();
  exampleModel model;
  const Diagnostics diags = Config{config}.get(model);
  // Two errors in binding order, name then folder; the null "values" converts without one.
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].path, AttributePath::root("name"));
  EXPECT_EQ(diags[1].path, AttributePath::root("folder"));
  EXPECT_TRUE(diags.HasError());
}

// An encoding failure must give one error that carries the reason and must leave the state as it
// was.
TEST(ModelBinding, StateSetOnMismatchedTypeReportsAndKeepsState) {
  const Type stringType = Type::string();
  // Encoding starts with {"name"} and then writes all three bound members, so an object type with
  // one attribute is handed three: the "(3 given)" in the expected reason.
  const Type narrow = Type::object({{"name", stringType}});
  const Type mistyped = Type::object(
      {{"name", stringType}, {"folder", stringType}, {"values", Type::map(Type::number())}});
  const struct {
    const char* name;
    Value before;
    std::string reason;
  } cases[] = {
      {"attributes the type lacks", Value::object(narrow, {{"name", Value::string("x")}}).value(),
       "an object with 1 attributes is required (3 given)"},
      {"attribute of another type",
       Value::object(mistyped, {{"name", Value::string("x")},
                                {"folder", Value::null(stringType)},
                                {"values", Value::null(Type::map(Type::number()))}})
           .value(),
       R"(object attribute "values" has type ["map","string"] where ["map","number"] is required)"},
      {"not an object", Value::null(stringType), R"(object value of non-object type "string")"},
  };
  exampleModel model;
  // Makes "values" a known map of strings, so its type clashes with the map of numbers in the
  // second case.
  model.Values = StringMapValue::known({{"A", "1"}});
  for (const auto& c : cases) {
    State state{c.before};
    const Diagnostics diags = state.set(model);
    ASSERT_EQ(diags.size(), 1u) << c.name;
    EXPECT_EQ(diags[0].severity, Severity::Error) << c.name;
    EXPECT_EQ(diags[0].summary, "Value Conversion Error") << c.name;
    EXPECT_EQ(diags[0].detail, "The model does not fit the state's type: " + c.reason) << c.name;
    // State::set assigns only after encoding has succeeded, so the earlier value is still there.
    EXPECT_EQ(state.raw, c.before) << c.name;
  }
}

TEST(Schema, ObjectTypeAndLookup) {
  Schema schema;
  Attribute values;
  values.name = "values";
  values.type = Type::map(Type::string());
  values.computed = true;
  // The type is left at its default, string, which the expected object type below relies on.
  Attribute project;
  project.name = "project";
  project.required = true;
  schema.attributes = {values, project};
  // The attributes were listed as values, project; the object type is keyed by name, so that order
  // makes no difference.
  EXPECT_EQ(schema.objectType(),
            Type::object({{"project", Type::string()}, {"values", Type::map(Type::string())}}));
  ASSERT_NE(schema.attribute("values"), nullptr);
  EXPECT_TRUE(schema.attribute("values")->computed);
  EXPECT_EQ(schema.attribute("nope"), nullptr);
}

}  // namespace
}  // namespace zelk::framework
