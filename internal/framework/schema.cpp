/*
 * Builds a block's object type from its attribute list and finds attributes by a linear search on
 * the name.
 */
#include "internal/framework/schema.h"

namespace zelk::framework {

Type Schema::objectType() const {
  std::map<std::string, Type> attributeTypes;
  // With duplicate names the last type wins, whereas attribute() returns the first match.
  for (const Attribute& a : attributes) attributeTypes.insert_or_assign(a.name, a.type);
  return Type::object(std::move(attributeTypes));
}

const Attribute* Schema::attribute(const std::string& name) const {
  for (const Attribute& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace zelk::framework
