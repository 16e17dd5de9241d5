#include "internal/proto6/from_proto.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zelk::proto6 {

DecodeResult fromProto(const tfplugin6::DynamicValue& value, const framework::Type& type) {
  if (!value.msgpack().empty()) return decodeMsgpack(value.msgpack(), type);
  if (!value.json().empty()) return decodeJson(value.json(), type);
  return DecodeResult{framework::Value::null(type), {}};
}

framework::ConfigDecoder configDecoder(const tfplugin6::DynamicValue* value) {
  std::shared_ptr<const tfplugin6::DynamicValue> copy;
  if (value != nullptr) copy = std::make_shared<const tfplugin6::DynamicValue>(*value);
  return
      [copy](const framework::Type& type, std::string& error) -> std::optional<framework::Value> {
        if (copy == nullptr) return framework::Value::null(type);
        DecodeResult result = fromProto(*copy, type);
        if (!result.value) error = std::move(result.error);
        return std::move(result.value);
      };
}

}  // namespace zelk::proto6
