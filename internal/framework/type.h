// Terraform value types: primitives, collections, objects, tuples, dynamic.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::framework {

struct JsonValue;

class Type {
 public:
  enum class Kind { String, Number, Bool, Dynamic, List, Set, Map, Object, Tuple };

  static Type string();
  static Type number();
  static Type boolean();
  static Type dynamic();
  static Type list(Type element);
  static Type set(Type element);
  static Type map(Type element);
  static Type object(std::map<std::string, Type> attributes);
  static Type tuple(std::vector<Type> elements);

  Kind kind() const { return kind_; }
  // Element type of a list, set or map.
  const Type& element() const;
  // Attribute types of an object, sorted by name.
  const std::map<std::string, Type>& attributes() const;
  // Element types of a tuple.
  const std::vector<Type>& elements() const;

  // Compact JSON type constraint: "string", ["map","string"],
  // ["object",{"a":"string"}] (keys sorted, no whitespace).
  std::string json() const;
  // Parses a JSON type constraint (an optional-attribute list in a third
  // object element is tolerated and ignored). nullopt when malformed.
  static std::optional<Type> fromJson(std::string_view json);
  // The same, from a JSON value already parsed.
  static std::optional<Type> fromJson(const JsonValue& json);

  bool operator==(const Type& other) const;

 private:
  explicit Type(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const Type> element_;
  std::shared_ptr<const std::map<std::string, Type>> attributes_;
  std::shared_ptr<const std::vector<Type>> elements_;
};

}  // namespace zelk::framework
