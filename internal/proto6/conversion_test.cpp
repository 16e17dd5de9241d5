#include <gtest/gtest.h>

#include <string>

#include "internal/proto6/from_proto.h"
#include "internal/proto6/rpc_log.h"
#include "internal/proto6/testing/hex_text.h"
#include "internal/proto6/to_proto.h"

namespace zelk::proto6 {
namespace {

using framework::Type;
using framework::Value;
using testing::hex;

framework::Schema sampleSchema() {
  framework::Schema schema;
  schema.markdownDescription = "Read *secrets*.";
  schema.description = "Read secrets.";
  framework::Attribute token;
  token.name = "token";
  token.optional = true;
  token.sensitive = true;
  token.markdownDescription = "Service `token`.";
  framework::Attribute endpoint;
  endpoint.name = "endpoint";
  endpoint.optional = true;
  endpoint.description = "Base URL.";
  framework::Attribute values;
  values.name = "values";
  values.type = Type::map(Type::string());
  values.computed = true;
  framework::Attribute legacy;
  legacy.name = "legacy";
  legacy.optional = true;
  legacy.computed = true;
  legacy.deprecationMessage = "Use endpoint.";
  schema.attributes = {token, values, endpoint, legacy};
  return schema;
}

TEST(SchemaToProto, PublishesAttributesSortedWithTheirFlagsAndKinds) {
  tfplugin6::Schema out;
  toProto(sampleSchema(), &out);
  ASSERT_TRUE(out.has_block());
  EXPECT_EQ(out.version(), 0);
  const auto& block = out.block();
  EXPECT_EQ(block.description(), "Read *secrets*.");
  EXPECT_EQ(block.description_kind(), tfplugin6::MARKDOWN);
  EXPECT_FALSE(block.deprecated());
  EXPECT_EQ(block.block_types_size(), 0);

  struct Want {
    const char* name;
    const char* type;
    bool required, optional, computed, sensitive, deprecated;
    const char* description;
    tfplugin6::StringKind kind;
  } want[] = {
      {"endpoint", "\"string\"", false, true, false, false, false, "Base URL.", tfplugin6::PLAIN},
      {"legacy", "\"string\"", false, true, true, false, true, "", tfplugin6::PLAIN},
      {"token", "\"string\"", false, true, false, true, false, "Service `token`.",
       tfplugin6::MARKDOWN},
      {"values", "[\"map\",\"string\"]", false, false, true, false, false, "", tfplugin6::PLAIN},
  };
  ASSERT_EQ(block.attributes_size(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto& a = block.attributes(i);
    const Want& w = want[i];
    EXPECT_EQ(a.name(), w.name);
    EXPECT_EQ(a.type(), w.type) << w.name;
    EXPECT_FALSE(a.has_nested_type()) << w.name;
    EXPECT_EQ(a.required(), w.required) << w.name;
    EXPECT_EQ(a.optional(), w.optional) << w.name;
    EXPECT_EQ(a.computed(), w.computed) << w.name;
    EXPECT_EQ(a.sensitive(), w.sensitive) << w.name;
    EXPECT_EQ(a.deprecated(), w.deprecated) << w.name;
    EXPECT_EQ(a.deprecated(), !a.deprecation_message().empty()) << w.name;
    EXPECT_EQ(a.description(), w.description) << w.name;
    EXPECT_EQ(a.description_kind(), w.kind) << w.name;
    EXPECT_FALSE(a.write_only()) << w.name;
  }
  EXPECT_EQ(block.attributes(1).deprecation_message(), "Use endpoint.");
}

TEST(SchemaToProto, EmptySchemaStillHasABlock) {
  tfplugin6::Schema out;
  toProto(framework::Schema{}, &out);
  EXPECT_TRUE(out.has_block());
  EXPECT_EQ(out.block().attributes_size(), 0);
  // The block must be on the wire even when every field in it is default.
  EXPECT_EQ(hex(out.SerializeAsString()), "12 00");
}

TEST(DiagnosticsToProto, SeverityTextsAndPaths) {
  framework::Diagnostics diags;
  diags.addError("Bad \xFF summary", "detail \xC3");
  diags.addWarning("Careful", "valid \xC3\xA9");
  diags.addAttributeError(framework::AttributePath::root("name"), "Missing", "Set it.");
  framework::AttributePath nested = framework::AttributePath::root("list");
  nested.steps.push_back(framework::PathStep::element(0));
  nested.steps.push_back(framework::PathStep::attribute("x"));
  nested.steps.push_back(framework::PathStep::key("k"));
  diags.addAttributeError(nested, "Nested", "");

  google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic> out;
  toProto(diags, &out);
  ASSERT_EQ(out.size(), 4);
  EXPECT_EQ(out[0].severity(), tfplugin6::Diagnostic::ERROR);
  EXPECT_EQ(out[0].summary(), "Bad \xEF\xBF\xBD summary");
  EXPECT_EQ(out[0].detail(), "detail \xEF\xBF\xBD");
  EXPECT_FALSE(out[0].has_attribute());
  EXPECT_EQ(out[1].severity(), tfplugin6::Diagnostic::WARNING);
  EXPECT_EQ(out[1].detail(), "valid \xC3\xA9");

  const auto& steps = out[3].attribute().steps();
  ASSERT_EQ(steps.size(), 4);
  EXPECT_EQ(steps[0].attribute_name(), "list");
  EXPECT_EQ(steps[1].selector_case(), tfplugin6::AttributePath::Step::kElementKeyInt);
  EXPECT_EQ(steps[1].element_key_int(), 0);
  EXPECT_EQ(steps[2].attribute_name(), "x");
  EXPECT_EQ(steps[3].element_key_string(), "k");
  EXPECT_EQ(
      RpcLog::pathText(*diags[3].path),
      "AttributeName(\"list\").ElementKeyInt(0).AttributeName(\"x\").ElementKeyString(\"k\")");
}

TEST(DiagnosticsToProto, AttributePathBytes) {
  framework::Diagnostic d;
  d.severity = framework::Severity::Error;
  d.path = framework::AttributePath::root("name");
  tfplugin6::Diagnostic out;
  toProto(d, &out);
  EXPECT_EQ(hex(out.SerializeAsString()), "08 01 22 08 0A 06 0A 04 6E 61 6D 65");
}

TEST(DynamicValueFromProto, PicksTheBodyThatIsSet) {
  const Type S = Type::string();
  tfplugin6::DynamicValue both;
  both.set_msgpack("\xA2hi");
  both.set_json("\"ignored\"");
  EXPECT_TRUE(*fromProto(both, S).value == Value::string("hi"));

  tfplugin6::DynamicValue json;
  json.set_json("\"hi\"");
  EXPECT_TRUE(*fromProto(json, S).value == Value::string("hi"));

  EXPECT_TRUE(*fromProto(tfplugin6::DynamicValue{}, S).value == Value::null(S));
}

TEST(DynamicValueFromProto, ConfigDecoder) {
  const Type obj = Type::object({{"name", Type::string()}});
  std::string error;

  auto absent = configDecoder(nullptr);
  EXPECT_TRUE(*absent(obj, error) == Value::null(obj));

  tfplugin6::DynamicValue good;
  good.set_msgpack(
      "\x81\xA4name\xA2"
      "db");
  auto decode = configDecoder(&good);
  good.Clear();  // the decoder keeps its own copy
  std::optional<Value> v = decode(obj, error);
  ASSERT_TRUE(v.has_value()) << error;
  EXPECT_TRUE(*v->attribute("name") == Value::string("db"));

  tfplugin6::DynamicValue bad;
  bad.set_msgpack("\x82");
  error.clear();
  EXPECT_FALSE(configDecoder(&bad)(obj, error).has_value());
  EXPECT_NE(error.find("unexpected end of data"), std::string::npos) << error;
}

TEST(ValueToProto, WritesMessagePack) {
  const Type obj = Type::object({{"name", Type::string()}, {"values", Type::map(Type::string())}});
  tfplugin6::DynamicValue out;
  toProto(Value::object(obj, {{"name", Value::string("db")},
                              {"values", Value::null(obj.attributes().at("values"))}}),
          &out);
  EXPECT_TRUE(out.json().empty());
  EXPECT_EQ(hex(out.msgpack()), "82 A4 6E 61 6D 65 A2 64 62 A6 76 61 6C 75 65 73 C0");
}

TEST(ServerCapabilitiesToProto, AnnouncesWhatTheServerDoes) {
  tfplugin6::ServerCapabilities out;
  serverCapabilities(&out);
  EXPECT_TRUE(out.plan_destroy());
  EXPECT_TRUE(out.get_provider_schema_optional());
  EXPECT_TRUE(out.move_resource_state());
  EXPECT_FALSE(out.generate_resource_config());
}

}  // namespace
}  // namespace zelk::proto6
