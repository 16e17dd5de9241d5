/*
 * Turns DynamicValue messages into framework values by picking the decoder that matches the body
 * present, either at once or later, when the framework calls back with the type.
 */
#include "internal/proto6/from_proto.h"

#include <memory>

namespace zelk::proto6 {

base::Result<framework::Value> fromProto(const tfplugin6::DynamicValue& value,
                                         const framework::Type& type) {
  if (!value.msgpack().empty()) return decodeMsgpack(value.msgpack(), type);
  if (!value.json().empty()) return decodeJson(value.json(), type);
  return framework::Value::null(type);
}

framework::ConfigDecoder configDecoder(const tfplugin6::DynamicValue* value) {
  std::shared_ptr<const tfplugin6::DynamicValue> copy;
  if (value != nullptr) copy = std::make_shared<const tfplugin6::DynamicValue>(*value);
  // Capturing the shared_ptr by value lets copies of this closure share one message.
  return [copy](const framework::Type& type) -> base::Result<framework::Value> {
    if (copy == nullptr) return framework::Value::null(type);
    return fromProto(*copy, type);
  };
}

}  // namespace zelk::proto6
