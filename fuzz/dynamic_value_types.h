// Slot types the DynamicValue targets decode under: the provider's own
// schemas, each primitive, and a few shapes that nest every kind. The first
// input byte picks one (modulo the count).
#pragma once

#include <cstdint>
#include <vector>

#include "internal/framework/type.h"

namespace zelk::fuzz {

inline const std::vector<framework::Type>& dynamicValueSlotTypes() {
  using framework::Type;
  static const auto* types = new std::vector<Type>{
      Type::dynamic(),
      Type::object({{"endpoint", Type::string()}, {"token", Type::string()}}),
      Type::object({{"project", Type::string()},
                    {"environment", Type::string()},
                    {"folder", Type::string()},
                    {"values", Type::map(Type::string())}}),
      Type::string(),
      Type::number(),
      Type::boolean(),
      Type::list(Type::dynamic()),
      Type::set(Type::string()),
      Type::map(Type::number()),
      Type::tuple({Type::string(), Type::number(), Type::dynamic()}),
      Type::object({{"a", Type::list(Type::object({{"b", Type::set(Type::number())}}))},
                    {"c", Type::dynamic()},
                    {"d", Type::map(Type::list(Type::boolean()))}}),
      // Tuples with dynamic elements inside an object, a list and a map.
      Type::object({{"t", Type::tuple({Type::dynamic()})},
                    {"l", Type::list(Type::tuple({Type::string(), Type::dynamic()}))},
                    {"m", Type::map(Type::tuple({Type::dynamic()}))}}),
  };
  return *types;
}

inline const framework::Type& pickSlotType(std::uint8_t selector) {
  const auto& types = dynamicValueSlotTypes();
  return types[selector % types.size()];
}

}  // namespace zelk::fuzz
