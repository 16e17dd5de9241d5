// DynamicValue bodies: MessagePack (what Terraform sends and what we send)
// and the JSON form (accepted on input).
//
// Decoding is guided by the type the schema implies and never throws:
// malformed, truncated or mistyped bytes give an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/framework/type.h"
#include "internal/framework/value.h"

namespace zelk::proto6 {

struct DecodeResult {
  std::optional<framework::Value> value;  // set on success
  std::string error;                      // set on failure
};

DecodeResult decodeMsgpack(std::string_view bytes, const framework::Type& type);
DecodeResult decodeJson(std::string_view bytes, const framework::Type& type);

// Encodes a value of its own type; unknowns as the plain unknown extension.
std::string encodeMsgpack(const framework::Value& value);

}  // namespace zelk::proto6
