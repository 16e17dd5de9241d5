// Schemas: what a provider or data source publishes about its block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/framework/type.h"

namespace zelk::framework {

struct Attribute {
  std::string name;
  Type type = Type::string();
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
  std::string description;          // plain text
  std::string markdownDescription;  // when set, published instead, marked Markdown
  std::string deprecationMessage;   // non-empty marks the attribute deprecated
};

struct Schema {
  std::int64_t version = 0;
  std::string description;
  std::string markdownDescription;
  std::string deprecationMessage;
  std::vector<Attribute> attributes;  // published in ascending order of name

  // The object type of a block value: one attribute type per attribute.
  Type objectType() const;
  // nullptr when there is no attribute of that name.
  const Attribute* attribute(const std::string& name) const;
};

}  // namespace zelk::framework
