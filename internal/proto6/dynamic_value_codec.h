// DynamicValue bodies: MessagePack (what Terraform sends and what we send)
// and the JSON form (accepted on input).
//
// Decoding is guided by the type the schema implies and never throws:
// malformed, truncated or mistyped bytes give an error text.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/framework/type.h"
#include "internal/framework/value.h"

namespace zelk::proto6 {

base::Result<framework::Value> decodeMsgpack(std::string_view bytes, const framework::Type& type);
base::Result<framework::Value> decodeJson(std::string_view bytes, const framework::Type& type);

// Encodes a value of its own type; unknowns as the plain unknown extension.
std::string encodeMsgpack(const framework::Value& value);

}  // namespace zelk::proto6
