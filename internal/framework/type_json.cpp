// JSON type constraints: Type::json and Type::fromJson.
#include <utility>

#include "internal/base/json_quote.h"
#include "internal/framework/json_text.h"
#include "internal/framework/type.h"

namespace zelk::framework {
namespace {

// Appends to one buffer handed down the recursion, so a list of maps of bool grows in place to
// ["list",["map","bool"]].
void writeType(const Type& type, std::string& out) {
  switch (type.kind()) {
    case Type::Kind::String:
      out += "\"string\"";
      return;
    case Type::Kind::Number:
      out += "\"number\"";
      return;
    case Type::Kind::Bool:
      out += "\"bool\"";
      return;
    case Type::Kind::Dynamic:
      out += "\"dynamic\"";
      return;
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Map:
      // The opening text ends in a comma because an element type follows in all three cases; the
      // bracket is closed after the recursive call.
      out += type.kind() == Type::Kind::List  ? "[\"list\","
             : type.kind() == Type::Kind::Set ? "[\"set\","
                                              : "[\"map\",";
      writeType(type.element(), out);
      out += ']';
      return;
    case Type::Kind::Object: {
      out += "[\"object\",{";
      bool first = true;
      for (const auto& [name, attrType] : type.attributes()) {  // std::map: bytewise order
        if (!first) out += ',';
        first = false;
        out += base::jsonQuote(name, base::JsonControlEscapes::Unicode);
        out += ':';
        writeType(attrType, out);
      }
      out += "}]";
      return;
    }
    case Type::Kind::Tuple: {
      out += "[\"tuple\",[";
      bool first = true;
      for (const Type& element : type.elements()) {
        if (!first) out += ',';
        first = false;
        writeType(element, out);
      }
      out += "]]";
      return;
    }
  }
}

// Recurses as deep as the value is nested. A failure at one level returns nullopt through the
// levels above it, so a partly read type is not handed out. Names match exactly, case included.
std::optional<Type> readType(const JsonValue& json) {
  if (json.kind == JsonValue::Kind::String) {
    if (json.text == "string") return Type::string();
    if (json.text == "number") return Type::number();
    if (json.text == "bool") return Type::boolean();
    if (json.text == "dynamic") return Type::dynamic();
    return std::nullopt;
  }
  // The size tests stand before the look at items[0], and they also make items[1] below valid to
  // read. ["map"] fails on its size, 42 on its kind.
  if (json.kind != JsonValue::Kind::Array || json.items.size() < 2 || json.items.size() > 3 ||
      json.items[0].kind != JsonValue::Kind::String)
    return std::nullopt;
  const std::string& kind = json.items[0].text;
  const JsonValue& argument = json.items[1];
  if (json.items.size() == 3) {
    // Optional-attribute names: only objects have them; their content is ignored.
    const JsonValue& optional = json.items[2];
    // ["map","string",["a"]] ends here because a map takes no third item; ["object",{},[1]] ends
    // in the loop because 1 is not a name.
    if (kind != "object" || optional.kind != JsonValue::Kind::Array) return std::nullopt;
    for (const JsonValue& name : optional.items)
      if (name.kind != JsonValue::Kind::String) return std::nullopt;
  }
  if (kind == "list" || kind == "set" || kind == "map") {
    std::optional<Type> element = readType(argument);
    if (!element) return std::nullopt;
    if (kind == "list") return Type::list(std::move(*element));
    if (kind == "set") return Type::set(std::move(*element));
    return Type::map(std::move(*element));
  }
  if (kind == "object") {
    if (argument.kind != JsonValue::Kind::Object) return std::nullopt;
    std::map<std::string, Type> attributes;
    for (const auto& [name, member] : argument.members) {
      std::optional<Type> attrType = readType(member);
      if (!attrType) return std::nullopt;
      // The map sorts by name, so the order of members in the input does not affect the result.
      // Should a name occur twice, the later type replaces the earlier one.
      attributes.insert_or_assign(name, std::move(*attrType));
    }
    return Type::object(std::move(attributes));
  }
  if (kind == "tuple") {
    if (argument.kind != JsonValue::Kind::Array) return std::nullopt;
    std::vector<Type> elements;
    // Order is kept, since tuple elements are told apart by position alone; an empty array gives
    // the empty tuple.
    for (const JsonValue& item : argument.items) {
      std::optional<Type> elementType = readType(item);
      if (!elementType) return std::nullopt;
      elements.push_back(std::move(*elementType));
    }
    return Type::tuple(std::move(elements));
  }
  // An array of the right shape with an unlisted kind, such as ["widget","string"], ends here.
  return std::nullopt;
}

}  // namespace

std::string Type::json() const {
  std::string out;
  writeType(*this, out);
  return out;
}

// Text that is not JSON and JSON that describes no type both give nullopt, so a caller cannot tell
// the two apart.
std::optional<Type> Type::fromJson(std::string_view json) {
  std::optional<JsonValue> parsed = parseJson(json);
  if (!parsed) return std::nullopt;
  return readType(*parsed);
}

std::optional<Type> Type::fromJson(const JsonValue& json) { return readType(json); }

}  // namespace zelk::framework
