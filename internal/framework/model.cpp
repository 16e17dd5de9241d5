// Conversions between block attribute values and typed values.
#include "internal/framework/model.h"

namespace zelk::framework {
namespace {

// Shared by every diagnostic of the converters below; ModelBinding and State::set in model.h spell
// out the same summary, and the tests compare against it.
constexpr const char* kConversionError = "Value Conversion Error";

// Reports at the attribute's root, so it suits only a mismatch of the whole value; a bad map
// element needs a path that carries its key.
void typeMismatch(const Value& value, const Type& expected, const std::string& attribute,
                  Diagnostics& diags) {
  diags.addAttributeError(AttributePath::root(attribute), kConversionError,
                          "Expected a value of type " + expected.json() + ", got one of type " +
                              value.type().json() + ".");
}

}  // namespace

StringValue stringFromValue(const Value& value, const std::string& attribute, Diagnostics& diags) {
  // Null and unknown are answered before the type is looked at, so a null of another type converts
  // to a null string without a diagnostic.
  if (value.isNull()) return StringValue::null();
  if (value.isUnknown()) return StringValue::unknown();
  if (value.type().kind() != Type::Kind::String) {
    typeMismatch(value, Type::string(), attribute, diags);
    return StringValue::null();
  }
  return StringValue::known(value.text());
}

StringMapValue stringMapFromValue(const Value& value, const std::string& attribute,
                                  Diagnostics& diags) {
  if (value.isNull()) return StringMapValue::null();
  if (value.isUnknown()) return StringMapValue::unknown();
  const Type expected = Type::map(Type::string());
  // Only the outer kind is checked here. Element types are checked in the loop, so an empty map of
  // numbers converts to a known empty map.
  if (value.type().kind() != Type::Kind::Map) {
    typeMismatch(value, expected, attribute, diags);
    return StringMapValue::null();
  }
  StringMapValue::Elements elements;
  // A bad element does not end the loop, so each one gets its own diagnostic.
  bool ok = true;
  for (const auto& [key, element] : value.entries()) {
    const AttributePath path = AttributePath::root(attribute).withKey(key);
    if (element.isNull() || element.isUnknown()) {
      diags.addAttributeError(path, kConversionError,
                              std::string("Every element of this map must be a known string; this "
                                          "one is ") +
                                  (element.isNull() ? "null." : "unknown."));
      ok = false;
    } else if (element.type().kind() != Type::Kind::String) {
      diags.addAttributeError(
          path, kConversionError,
          "Expected a value of type \"string\", got one of type " + element.type().json() + ".");
      ok = false;
    } else {
      elements.emplace(key, element.text());
    }
  }
  // One bad element drops the whole map: {"a": "ok", "k": unknown} gives one error at key "k" and
  // a null map, not a map with only "a".
  if (!ok) return StringMapValue::null();
  return StringMapValue::known(std::move(elements));
}

}  // namespace zelk::framework
