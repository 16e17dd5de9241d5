/*
 * Fills protocol messages from framework values, each overload writing into a message the caller
 * owns. The two schema-set overloads do the widest work: they walk the named schemas, going down
 * through schema and block to attributes where the answer needs them, and append the schema
 * diagnostics, which go down to path steps. Descriptions, deprecation notes, diagnostic texts and
 * path names are repaired to valid UTF-8 on the way.
 */
#include "internal/proto6/to_proto.h"

#include <algorithm>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/proto6/dynamic_value_codec.h"

namespace zelk::proto6 {

namespace {

// Sets a description and its kind: a Markdown text replaces the plain one.
template <class Message>
void setDescription(const std::string& plain, const std::string& markdown, Message* out) {
  // Schema::Attribute and Schema::Block both have these setters, hence the template. With both
  // texts empty the result is an empty PLAIN description.
  if (!markdown.empty()) {
    out->set_description(base::repairUtf8(markdown));
    out->set_description_kind(tfplugin6::MARKDOWN);
  } else {
    out->set_description(base::repairUtf8(plain));
    out->set_description_kind(tfplugin6::PLAIN);
  }
}

}  // namespace

void toProto(const framework::Attribute& attribute, tfplugin6::Schema::Attribute* out) {
  out->set_name(attribute.name);
  out->set_type(attribute.type.json());
  out->set_required(attribute.required);
  out->set_optional(attribute.optional);
  out->set_computed(attribute.computed);
  out->set_sensitive(attribute.sensitive);
  setDescription(attribute.description, attribute.markdownDescription, out);
  // The flag and the message travel together: an empty message means not deprecated and leaves
  // both fields at their defaults.
  if (!attribute.deprecationMessage.empty()) {
    out->set_deprecated(true);
    out->set_deprecation_message(base::repairUtf8(attribute.deprecationMessage));
  }
}

void toProto(const framework::Schema& schema, tfplugin6::Schema* out) {
  out->set_version(schema.version);
  tfplugin6::Schema::Block* block = out->mutable_block();
  // Sorting pointers leaves the caller's const schema in its own order and copies no attribute.
  std::vector<const framework::Attribute*> attributes;
  for (const framework::Attribute& a : schema.attributes) attributes.push_back(&a);
  // Stable, so attributes of equal name keep the order they were declared in.
  std::stable_sort(attributes.begin(), attributes.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const framework::Attribute* a : attributes) toProto(*a, block->add_attributes());
  setDescription(schema.description, schema.markdownDescription, block);
  if (!schema.deprecationMessage.empty()) {
    block->set_deprecated(true);
    block->set_deprecation_message(base::repairUtf8(schema.deprecationMessage));
  }
}

void toProto(const framework::AttributePath& path, tfplugin6::AttributePath* out) {
  for (const framework::PathStep& step : path.steps) {
    tfplugin6::AttributePath::Step* s = out->add_steps();
    // The step is added before its kind is looked at, so input and output steps match one to one:
    // name "tags" then string key "env" gives attribute_name "tags", element_key_string "env".
    switch (step.kind) {
      case framework::PathStep::Kind::AttributeName:
        s->set_attribute_name(base::repairUtf8(step.name));
        break;
      case framework::PathStep::Kind::ElementKeyString:
        s->set_element_key_string(base::repairUtf8(step.name));
        break;
      case framework::PathStep::Kind::ElementKeyInt:
        s->set_element_key_int(step.index);
        break;
    }
  }
}

void toProto(const framework::Diagnostic& diagnostic, tfplugin6::Diagnostic* out) {
  // Whatever is not Error goes out as WARNING.
  out->set_severity(diagnostic.severity == framework::Severity::Error
                        ? tfplugin6::Diagnostic::ERROR
                        : tfplugin6::Diagnostic::WARNING);
  out->set_summary(base::repairUtf8(diagnostic.summary));
  out->set_detail(base::repairUtf8(diagnostic.detail));
  // mutable_attribute() alone would mark the field present, so a missing or empty path must not
  // reach it; the diagnostic then points at no attribute.
  if (diagnostic.path && !diagnostic.path->steps.empty()) {
    toProto(*diagnostic.path, out->mutable_attribute());
  }
}

void toProto(const framework::Diagnostics& diagnostics,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) {
  // Appends, so diagnostics already in the list stay in front.
  for (const framework::Diagnostic& d : diagnostics) toProto(d, out->Add());
}

void toProto(const framework::Value& value, tfplugin6::DynamicValue* out) {
  out->set_msgpack(encodeMsgpack(value));
}

void serverCapabilities(tfplugin6::ServerCapabilities* out) {
  out->set_plan_destroy(true);
  out->set_get_provider_schema_optional(true);
  out->set_move_resource_state(true);
  out->set_generate_resource_config(false);
}

void toProto(const framework::ProviderServer::SchemaSet& schemas,
             tfplugin6::GetMetadataResponse* out) {
  serverCapabilities(out->mutable_server_capabilities());
  // Only the map key is used; the metadata answer carries type names without their schemas.
  for (const auto& [name, schema] : schemas.dataSources) {
    out->add_data_sources()->set_type_name(name);
  }
  for (const auto& [name, schema] : schemas.resources) {
    out->add_resources()->set_type_name(name);
  }
  toProto(schemas.diagnostics, out->mutable_diagnostics());
}

void toProto(const framework::ProviderServer::SchemaSet& schemas,
             tfplugin6::GetProviderSchema::Response* out) {
  toProto(schemas.provider, out->mutable_provider());
  for (const auto& [name, schema] : schemas.dataSources) {
    // The map's operator[] creates the entry and the schema is built in place, which saves a copy.
    toProto(schema, &(*out->mutable_data_source_schemas())[name]);
  }
  for (const auto& [name, schema] : schemas.resources) {
    toProto(schema, &(*out->mutable_resource_schemas())[name]);
  }
  toProto(schemas.diagnostics, out->mutable_diagnostics());
  serverCapabilities(out->mutable_server_capabilities());
}

}  // namespace zelk::proto6
