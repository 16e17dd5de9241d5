// Framework values to protocol messages.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "internal/framework/diagnostics.h"
#include "internal/framework/schema.h"
#include "internal/framework/server.h"
#include "internal/framework/value.h"
#include "tfplugin6.pb.h"

namespace zelk::proto6 {

// A schema with its block always set: attributes in ascending order of
// name, each with its JSON type, and descriptions marked Markdown when a
// Markdown text is given.
void toProto(const framework::Schema& schema, tfplugin6::Schema* out);
void toProto(const framework::Attribute& attribute, tfplugin6::Schema::Attribute* out);

void toProto(const framework::AttributePath& path, tfplugin6::AttributePath* out);

// Every text is made valid UTF-8 on the way out (protocol strings must be).
void toProto(const framework::Diagnostic& diagnostic, tfplugin6::Diagnostic* out);
void toProto(const framework::Diagnostics& diagnostics,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out);

// A value as a MessagePack DynamicValue.
void toProto(const framework::Value& value, tfplugin6::DynamicValue* out);

// What this server announces in GetProviderSchema and GetMetadata.
void serverCapabilities(tfplugin6::ServerCapabilities* out);

// The answers built from the schemas: GetMetadata's type names and
// GetProviderSchema's schemas, each with the capabilities and the schema
// diagnostics.
void toProto(const framework::ProviderServer::SchemaSet& schemas,
             tfplugin6::GetMetadataResponse* out);
void toProto(const framework::ProviderServer::SchemaSet& schemas,
             tfplugin6::GetProviderSchema::Response* out);

}  // namespace zelk::proto6
