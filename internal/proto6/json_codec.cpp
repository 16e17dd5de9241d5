// The JSON form of DynamicValue bodies, decoded under the guidance of a type.
//
// Numbers keep the text they were written with, so no precision is lost on
// the way to a number value.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/framework/json_text.h"
#include "internal/proto6/decimal_number.h"
#include "internal/proto6/dynamic_value_codec.h"

namespace zelk::proto6 {

using framework::JsonValue;
using framework::Type;
using framework::Value;

namespace {

// Serves twice: as the parser's nesting limit and as the converter's. The check is `depth >
// kMaxDepth` with the root at 0, so a scalar inside 64 arrays, at depth 64, still passes.
constexpr int kMaxDepth = 64;

// Walks the parsed JSON tree and the expected type in step, building the value from the leaves up.
// The first failure writes error_ and an empty optional then travels up through every caller.
// error_ is not cleared afterwards, so one Converter serves one decode.
class Converter {
 public:
  std::optional<Value> convert(const JsonValue& node, const Type& type, int depth) {
    if (depth > kMaxDepth) return fail("value nested too deeply");
    // Tested before the kind of the type, so JSON null fits each type, and a null in a dynamic
    // position needs no value/type wrapper.
    if (node.kind == JsonValue::Kind::Null) return Value::null(type);
    switch (type.kind()) {
      case Type::Kind::String:
        if (node.kind != JsonValue::Kind::String) return mismatch("string", node);
        return Value::string(node.text);
      case Type::Kind::Number: {
        if (node.kind != JsonValue::Kind::Number && node.kind != JsonValue::Kind::String) {
          return mismatch("number", node);
        }
        // Works on the source text instead of a double, so 1.5e2 becomes 150 and 1e400 keeps its
        // full size. A quoted number takes the same path.
        std::optional<std::string> canonical = canonicalDecimal(node.text);
        if (!canonical) return fail("invalid number text");
        return Value::number(std::move(*canonical));
      }
      case Type::Kind::Bool:
        if (node.kind != JsonValue::Kind::Bool) return mismatch("bool", node);
        return Value::boolean(node.boolean);
      case Type::Kind::Dynamic:
        return convertDynamic(node, depth);
      case Type::Kind::List:
      case Type::Kind::Set:
      case Type::Kind::Tuple:
        return convertSequence(node, type, depth);
      case Type::Kind::Map:
        return convertMap(node, type, depth);
      case Type::Kind::Object:
        return convertObject(node, type, depth);
    }
    return fail("unsupported type");
  }

  const std::string& error() const { return error_; }

 private:
  // Only the first message is kept. The path steps are joined in front of it, for example ".a" and
  // "[0]" give ".a[0]: string expected, found number". Returning nullopt lets callers write
  // `return fail(...)`.
  std::nullopt_t fail(const std::string& message) {
    if (error_.empty()) {
      std::string where;
      for (const std::string& step : path_) where += step;
      error_ = where.empty() ? message : where + ": " + message;
    }
    return std::nullopt;
  }
  std::nullopt_t mismatch(const char* expected, const JsonValue& node) {
    return fail(std::string(expected) + " expected, found " + framework::jsonKindName(node.kind));
  }

  // The two members may come in either order, so both are located first and the value is converted
  // only once its type is known.
  std::optional<Value> convertDynamic(const JsonValue& node, int depth) {
    if (node.kind != JsonValue::Kind::Object) return mismatch("object with value and type", node);
    const JsonValue* value = nullptr;
    const JsonValue* typeNode = nullptr;
    for (const auto& [key, member] : node.members) {
      if (key == "value") {
        value = &member;
      } else if (key == "type") {
        typeNode = &member;
      } else {
        return fail("dynamic value has an unexpected member");
      }
    }
    if (value == nullptr || typeNode == nullptr) return fail("dynamic value needs value and type");
    std::optional<Type> type = Type::fromJson(*typeNode);
    if (!type) return fail("invalid type of a dynamic value");
    // The wrapper counts as a level, which keeps dynamic values inside dynamic values under the
    // depth limit.
    return convert(*value, *type, depth + 1);
  }

  std::optional<Value> convertSequence(const JsonValue& node, const Type& type, int depth) {
    if (node.kind != JsonValue::Kind::Array) return mismatch("array", node);
    const bool tuple = type.kind() == Type::Kind::Tuple;
    // Must come before the loop, which indexes the tuple's element types by position. Lists and
    // sets share one element type and take any length.
    if (tuple && node.items.size() != type.elements().size()) {
      return fail("a tuple of " + std::to_string(type.elements().size()) +
                  " elements is required (" + std::to_string(node.items.size()) + " given)");
    }
    std::vector<Value> elements;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      std::optional<Value> v =
          convert(node.items[i], tuple ? type.elements()[i] : type.element(), depth + 1);
      // Popped before the result is examined, so the path stays balanced on both exits; a failure
      // below has already copied the path into error_.
      path_.pop_back();
      if (!v) return std::nullopt;
      elements.push_back(std::move(*v));
    }
    return built(Value::sequence(type, std::move(elements)));
  }

  std::optional<Value> convertMap(const JsonValue& node, const Type& type, int depth) {
    if (node.kind != JsonValue::Kind::Object) return mismatch("object", node);
    std::map<std::string, Value> entries;
    for (const auto& [key, member] : node.members) {
      // The fixed step keeps the map key out of error texts.
      path_.push_back("[...]");
      std::optional<Value> v = convert(member, type.element(), depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      // emplace leaves an existing entry in place and reports false, which turns a repeated key
      // into an error instead of a silently dropped value.
      if (!entries.emplace(key, std::move(*v)).second) return fail("duplicate map key");
    }
    return built(Value::map(type.element(), std::move(entries)));
  }

  // Attributes missing from the JSON object are null.
  std::optional<Value> convertObject(const JsonValue& node, const Type& type, int depth) {
    if (node.kind != JsonValue::Kind::Object) return mismatch("object", node);
    const auto& attributeTypes = type.attributes();
    std::map<std::string, Value> attributes;
    for (const auto& [key, member] : node.members) {
      auto it = attributeTypes.find(key);
      if (it == attributeTypes.end()) return fail("unsupported attribute");
      path_.push_back("." + it->first);
      std::optional<Value> v = convert(member, it->second, depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      if (!attributes.emplace(it->first, std::move(*v)).second) {
        return fail("duplicate attribute \"" + it->first + "\"");
      }
    }
    // try_emplace leaves decoded attributes untouched and fills only the gaps, so the object
    // factory receives an entry for every attribute of the type.
    for (const auto& [name, attributeType] : attributeTypes) {
      attributes.try_emplace(name, Value::null(attributeType));
    }
    return built(Value::object(type, std::move(attributes)));
  }

  // A Value factory's result, its type check turned into a decode error.
  std::optional<Value> built(base::Result<Value> value) {
    if (value) return std::move(value).value();
    return fail("value does not match its type");
  }

  std::vector<std::string> path_;
  std::string error_;
};

}  // namespace

// Runs in three stages: raw NUL check, strict parse, then conversion by type. Syntax errors are
// therefore reported ahead of type errors. Byte positions count from 1, so a NUL at index 3 is
// reported as byte 4.
base::Result<Value> decodeJson(std::string_view bytes, const Type& type) {
  // No JSON text holds a raw NUL; it is refused before anything else.
  if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos)
    return base::Error{"invalid JSON at byte " + std::to_string(nul + 1)};
  // The depth limit is applied while parsing, so an overly nested text is refused before the
  // recursive converter sees it.
  base::Result<JsonValue> root = framework::parseStrictJson(bytes, kMaxDepth);
  if (!root) return base::Error{root.error()};
  Converter converter;
  std::optional<Value> value = converter.convert(*root, type, 0);
  if (!value) return base::Error{converter.error()};
  return std::move(*value);
}

}  // namespace zelk::proto6
