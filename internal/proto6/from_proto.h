// Protocol messages to framework values.
#pragma once

#include "internal/base/result.h"
#include "internal/framework/server.h"
#include "internal/framework/type.h"
#include "internal/proto6/dynamic_value_codec.h"
#include "tfplugin6.pb.h"

namespace zelk::proto6 {

// Decodes a DynamicValue: its MessagePack body when set, else its JSON body,
// else a null of `type`.
base::Result<framework::Value> fromProto(const tfplugin6::DynamicValue& value,
                                         const framework::Type& type);

// The framework's decoder for a request's configuration. `value` is nullptr
// when the request carried no configuration; the bytes are copied, so the
// decoder may outlive the message.
framework::ConfigDecoder configDecoder(const tfplugin6::DynamicValue* value);

}  // namespace zelk::proto6
