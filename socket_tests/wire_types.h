// The object types of the provider's configuration and of zelk_secrets, as
// a client encodes and decodes their DynamicValues.
#pragma once

#include "internal/framework/type.h"

namespace zelk::socket_tests {

inline const framework::Type& providerConfigType() {
  static const auto* type = new framework::Type(framework::Type::object(
      {{"endpoint", framework::Type::string()}, {"token", framework::Type::string()}}));
  return *type;
}

inline const framework::Type& secretsType() {
  static const auto* type = new framework::Type(
      framework::Type::object({{"environment", framework::Type::string()},
                               {"folder", framework::Type::string()},
                               {"project", framework::Type::string()},
                               {"values", framework::Type::map(framework::Type::string())}}));
  return *type;
}

}  // namespace zelk::socket_tests
