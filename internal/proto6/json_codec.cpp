// The JSON form of DynamicValue bodies, decoded under the guidance of a type.
//
// Numbers keep the text they were written with, so no precision is lost on
// the way to a number value.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/proto6/decimal_number.h"
#include "internal/proto6/dynamic_value_codec.h"

namespace zelk::proto6 {

using framework::Type;
using framework::Value;

namespace {

constexpr int kMaxDepth = 64;

struct JsonNode {
  // Declared for clang; see JsonValue in internal/framework/json_text.h.
  JsonNode() = default;

  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String, and Number as written
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

// Builds a JsonNode tree from parser events, refusing deep nesting.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(JsonNode{}); }
  bool boolean(bool v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return number(s); }
  bool string(string_t& v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) override {
    pendingKeys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    return fail("invalid JSON at byte " + std::to_string(position));
  }

  std::optional<JsonNode> result() {
    if (!root_ || !error_.empty()) return std::nullopt;
    return std::move(*root_);
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool number(std::string text) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.text = std::move(text);
    return add(std::move(n));
  }
  bool open(JsonNode::Kind kind) {
    if (open_.size() >= kMaxDepth) return fail("JSON nested too deeply");
    JsonNode n;
    n.kind = kind;
    open_.push_back(std::move(n));
    return true;
  }
  bool close() {
    JsonNode n = std::move(open_.back());
    open_.pop_back();
    return add(std::move(n));
  }
  bool add(JsonNode n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return true;
    }
    JsonNode& parent = open_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.emplace_back(std::move(pendingKeys_.back()), std::move(n));
      pendingKeys_.pop_back();
    }
    return true;
  }

  std::vector<JsonNode> open_;
  std::vector<std::string> pendingKeys_;
  std::optional<JsonNode> root_;
  std::string error_;
};

const char* describe(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return "bool";
    case JsonNode::Kind::Number:
      return "number";
    case JsonNode::Kind::String:
      return "string";
    case JsonNode::Kind::Array:
      return "array";
    case JsonNode::Kind::Object:
      return "object";
  }
  return "value";
}

class Converter {
 public:
  std::optional<Value> convert(const JsonNode& node, const Type& type, int depth) {
    if (depth > kMaxDepth) return fail("value nested too deeply");
    if (node.kind == JsonNode::Kind::Null) return Value::null(type);
    switch (type.kind()) {
      case Type::Kind::String:
        if (node.kind != JsonNode::Kind::String) return mismatch("string", node);
        return Value::string(node.text);
      case Type::Kind::Number: {
        if (node.kind != JsonNode::Kind::Number && node.kind != JsonNode::Kind::String) {
          return mismatch("number", node);
        }
        std::optional<std::string> canonical = canonicalDecimal(node.text);
        if (!canonical) return fail("invalid number text");
        return Value::number(std::move(*canonical));
      }
      case Type::Kind::Bool:
        if (node.kind != JsonNode::Kind::Bool) return mismatch("bool", node);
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
  std::nullopt_t fail(const std::string& message) {
    if (error_.empty()) {
      std::string where;
      for (const std::string& step : path_) where += step;
      error_ = where.empty() ? message : where + ": " + message;
    }
    return std::nullopt;
  }
  std::nullopt_t mismatch(const char* expected, const JsonNode& node) {
    return fail(std::string(expected) + " expected, found " + describe(node.kind));
  }

  std::optional<Value> convertDynamic(const JsonNode& node, int depth) {
    if (node.kind != JsonNode::Kind::Object) return mismatch("object with value and type", node);
    const JsonNode* value = nullptr;
    const JsonNode* typeNode = nullptr;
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
    std::optional<Type> type = Type::fromJson(serialize(*typeNode));
    if (!type) return fail("invalid type of a dynamic value");
    return convert(*value, *type, depth + 1);
  }

  std::optional<Value> convertSequence(const JsonNode& node, const Type& type, int depth) {
    if (node.kind != JsonNode::Kind::Array) return mismatch("array", node);
    const bool tuple = type.kind() == Type::Kind::Tuple;
    if (tuple && node.items.size() != type.elements().size()) {
      return fail("a tuple of " + std::to_string(type.elements().size()) +
                  " elements is required (" + std::to_string(node.items.size()) + " given)");
    }
    std::vector<Value> elements;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      std::optional<Value> v =
          convert(node.items[i], tuple ? type.elements()[i] : type.element(), depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      elements.push_back(std::move(*v));
    }
    return build([&] { return Value::sequence(type, std::move(elements)); });
  }

  std::optional<Value> convertMap(const JsonNode& node, const Type& type, int depth) {
    if (node.kind != JsonNode::Kind::Object) return mismatch("object", node);
    std::map<std::string, Value> entries;
    for (const auto& [key, member] : node.members) {
      path_.push_back("[...]");
      std::optional<Value> v = convert(member, type.element(), depth + 1);
      path_.pop_back();
      if (!v) return std::nullopt;
      if (!entries.emplace(key, std::move(*v)).second) return fail("duplicate map key");
    }
    return build([&] { return Value::map(type.element(), std::move(entries)); });
  }

  // Attributes missing from the JSON object are null.
  std::optional<Value> convertObject(const JsonNode& node, const Type& type, int depth) {
    if (node.kind != JsonNode::Kind::Object) return mismatch("object", node);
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
    for (const auto& [name, attributeType] : attributeTypes) {
      attributes.try_emplace(name, Value::null(attributeType));
    }
    return build([&] { return Value::object(type, std::move(attributes)); });
  }

  template <class F>
  std::optional<Value> build(F&& make) {
    try {
      return make();
    } catch (const std::exception&) {
      return fail("value does not match its type");
    }
  }

  // A type constraint node back to compact JSON text for Type::fromJson.
  static std::string serialize(const JsonNode& node) {
    switch (node.kind) {
      case JsonNode::Kind::Null:
        return "null";
      case JsonNode::Kind::Bool:
        return node.boolean ? "true" : "false";
      case JsonNode::Kind::Number:
        return node.text;
      case JsonNode::Kind::String:
        return nlohmann::json(node.text).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
      case JsonNode::Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          if (i != 0) out += ',';
          out += serialize(node.items[i]);
        }
        return out + "]";
      }
      case JsonNode::Kind::Object: {
        std::string out = "{";
        for (std::size_t i = 0; i < node.members.size(); ++i) {
          if (i != 0) out += ',';
          JsonNode name;
          name.kind = JsonNode::Kind::String;
          name.text = node.members[i].first;
          out += serialize(name);
          out += ':';
          out += serialize(node.members[i].second);
        }
        return out + "}";
      }
    }
    return "null";
  }

  std::vector<std::string> path_;
  std::string error_;
};

}  // namespace

DecodeResult decodeJson(std::string_view bytes, const Type& type) {
  DecodeResult result;
  // The parser takes a NUL byte for the end of the input and would ignore
  // what follows; no JSON text holds a raw NUL.
  if (const std::size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    result.error = "invalid JSON at byte " + std::to_string(nul + 1);
    return result;
  }
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
  } catch (const std::exception&) {
    parsed = false;
  }
  std::optional<JsonNode> root = parsed ? builder.result() : std::nullopt;
  if (!root) {
    result.error = builder.error().empty() ? "invalid JSON" : builder.error();
    return result;
  }
  Converter converter;
  result.value = converter.convert(*root, type, 0);
  if (!result.value) result.error = converter.error();
  return result;
}

}  // namespace zelk::proto6
