/*
 * Pins the conversions between framework values and Terraform's protocol messages in both
 * directions. Outgoing schemas, diagnostics, values and capabilities are built in memory,
 * converted with toProto() or serverCapabilities(), and checked through accessors or as serialized
 * bytes in hex, which also catches a wrong field number or a field left off the wire. Incoming
 * values start from short hand-written MessagePack or JSON bodies that are decoded against a
 * framework type. The two tests that need a populated schema share sampleSchema(); the others
 * build their own input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/proto6/from_proto.h"
#include "internal/proto6/rpc_log.h"
#include "internal/proto6/testing/hex_text.h"
#include "internal/proto6/to_proto.h"

namespace zelk::proto6 {
namespace {

using framework::Type;
using framework::Value;
using testing::hex;

// The attributes are listed out of name order so that sorting is visible in the output. Between
// them they cover optional, computed, sensitive and deprecated, plain and Markdown descriptions,
// no description at all, and a map type beside the default string type. The schema itself sets
// both description texts, and the expected bytes carry the Markdown one. Changing anything here
// changes the hex in WireBytes.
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

TEST(SchemaToProto, PublishesAttributesSortedByName) {
  tfplugin6::Schema out;
  toProto(sampleSchema(), &out);
  std::vector<std::string> names;
  for (const auto& a : out.block().attributes()) names.push_back(a.name());
  EXPECT_EQ(names, (std::vector<std::string>{"endpoint", "legacy", "token", "values"}));
}

TEST(SchemaToProto, WireBytes) {
  // Field numbers and values as Terraform reads them: attributes sorted,
  // a Markdown description marked as such, flags and deprecation set.
  tfplugin6::Schema out;
  // The nested lengths must agree when the expected bytes are edited. The block length A8 01 is
  // the varint 0x28 + 1 * 128 = 168: four attributes of 35, 41, 43 and 30 bytes with their
  // headers, 17 for the description and 2 for its kind.
  toProto(sampleSchema(), &out);
  // block (2) { attributes (2) {name 1, type 2, description 3, optional 5,
  // computed 6, sensitive 7, description_kind 8, deprecated 9,
  // deprecation_message 12} x4, description 4, description_kind 5 }
  EXPECT_EQ(
      hex(out.SerializeAsString()),
      "12 A8 01 12 21 0A 08 65 6E 64 70 6F 69 6E 74 12 08 22 73 74 72 69 6E 67 22 1A 09 42 61 73 "
      "65 20 55 52 4C 2E 28 01 12 27 0A 06 6C 65 67 61 63 79 12 08 22 73 74 72 69 6E 67 22 28 01 "
      "30 01 48 01 62 0D 55 73 65 20 65 6E 64 70 6F 69 6E 74 2E 12 29 0A 05 74 6F 6B 65 6E 12 08 "
      "22 73 74 72 69 6E 67 22 1A 10 53 65 72 76 69 63 65 20 60 74 6F 6B 65 6E 60 2E 28 01 38 01 "
      "40 01 12 1C 0A 06 76 61 6C 75 65 73 12 10 5B 22 6D 61 70 22 2C 22 73 74 72 69 6E 67 22 5D "
      "30 01 22 0F 52 65 61 64 20 2A 73 65 63 72 65 74 73 2A 2E 28 01");
}

TEST(SchemaToProto, EmptySchemaStillHasABlock) {
  tfplugin6::Schema out;
  toProto(framework::Schema{}, &out);
  // Reading block() on a message without one yields a default instance, so the size check below
  // would pass either way; has_block() tells the two apart.
  EXPECT_TRUE(out.has_block());
  EXPECT_EQ(out.block().attributes_size(), 0);
  // The block must be on the wire even when every field in it is default.
  EXPECT_EQ(hex(out.SerializeAsString()), "12 00");
}

TEST(DiagnosticsToProto, SeverityTextsAndPaths) {
  framework::Diagnostics diags;
  // Protobuf string fields must hold valid UTF-8. FF can never occur in UTF-8, and C3 opens a
  // two-byte sequence that the text ends without finishing; each is expected to become U+FFFD (EF
  // BF BD). The complete pair C3 A9 in the warning must pass unchanged.
  diags.addError("Bad \xFF summary", "detail \xC3");
  diags.addWarning("Careful", "valid \xC3\xA9");
  diags.addAttributeError(framework::AttributePath::root("name"), "Missing", "Set it.");
  // Builds list[0].x["k"], so that the path holds each of the three step kinds, with an attribute
  // step after an element step.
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
  // An unset element_key_int also reads as 0, so the selector case is what proves that index 0 was
  // really written.
  EXPECT_EQ(steps[1].selector_case(), tfplugin6::AttributePath::Step::kElementKeyInt);
  EXPECT_EQ(steps[1].element_key_int(), 0);
  EXPECT_EQ(steps[2].attribute_name(), "x");
  EXPECT_EQ(steps[3].element_key_string(), "k");
  // The log text is made from the framework path, not from the converted message, and must name
  // the same four steps.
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
  // 08 01 is the severity; 22 08 opens the attribute path, whose 8 bytes are one step (0A 06)
  // holding the attribute name (0A 04, then "name"). The empty summary and detail take no bytes.
  EXPECT_EQ(hex(out.SerializeAsString()), "08 01 22 08 0A 06 0A 04 6E 61 6D 65");
}

TEST(DynamicValueFromProto, PicksTheBodyThatIsSet) {
  const Type S = Type::string();
  tfplugin6::DynamicValue both;
  // A2 is a MessagePack string of two bytes. The JSON body holds a different text, so the result
  // shows which of the two was decoded.
  both.set_msgpack("\xA2hi");
  both.set_json("\"ignored\"");
  tfplugin6::DynamicValue json;
  json.set_json("\"hi\"");
  const struct {
    const char* name;
    const tfplugin6::DynamicValue& message;
    // A value with neither body set decodes to a null of the requested type, not to an error.
    Value want;
  } cases[] = {
      {"msgpack over json", both, Value::string("hi")},
      {"json", json, Value::string("hi")},
      {"neither", tfplugin6::DynamicValue::default_instance(), Value::null(S)},
  };
  for (const auto& c : cases) {
    const base::Result<Value> r = fromProto(c.message, S);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(*r == c.want) << c.name;
  }
}

TEST(DynamicValueFromProto, ConfigDecoder) {
  const Type obj = Type::object({{"name", Type::string()}});

  // configDecoder() returns a function that decodes once it is given the type. A null message
  // pointer stands for an absent config and yields a null object.
  auto absent = configDecoder(nullptr);
  const base::Result<Value> none = absent(obj);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(*none == Value::null(obj));

  tfplugin6::DynamicValue good;
  // A map of one entry, "name" to "db". The literal is split because d and b are hex digits: in
  // one piece, the escape \xA2 would swallow them.
  good.set_msgpack(
      "\x81\xA4name\xA2"
      "db");
  auto decode = configDecoder(&good);
  const base::Result<Value> v = decode(obj);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_TRUE(*v->attribute("name") == Value::string("db"));

  tfplugin6::DynamicValue bad;
  // 82 announces a map of two entries, but no data follows.
  bad.set_msgpack("\x82");
  const base::Result<Value> failed = configDecoder(&bad)(obj);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("unexpected end of data"), std::string::npos) << failed.error();
}

TEST(ValueToProto, WritesMessagePack) {
  const Type obj = Type::object({{"name", Type::string()}, {"values", Type::map(Type::string())}});
  tfplugin6::DynamicValue out;
  toProto(Value::object(obj, {{"name", Value::string("db")},
                              {"values", Value::null(obj.attributes().at("values"))}})
              .value(),
          &out);
  EXPECT_TRUE(out.json().empty());
  // 82 is a map of two entries. The null "values" keeps its key (A6 and six letters) and is
  // written as nil (C0), not left out.
  EXPECT_EQ(hex(out.msgpack()), "82 A4 6E 61 6D 65 A2 64 62 A6 76 61 6C 75 65 73 C0");
}

TEST(ServerCapabilitiesToProto, WireBytes) {
  // plan_destroy (1), get_provider_schema_optional (2), move_resource_state (3).
  tfplugin6::ServerCapabilities out;
  serverCapabilities(&out);
  // Each pair is a field tag and the value 1: 08, 10 and 18 are fields 1, 2 and 3 as varints.
  EXPECT_EQ(hex(out.SerializeAsString()), "08 01 10 01 18 01");
}

}  // namespace
}  // namespace zelk::proto6
