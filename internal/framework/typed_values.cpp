/*
 * Holds strings and string maps with a null, unknown or known state and turns them into Value. The
 * factories start from a default object, which is null, and set the state; only known also fills
 * the content. toValue then carries the state over together with the matching type, so a null map
 * still says it is a map of strings.
 */
#include "internal/framework/typed_values.h"

#include <utility>

namespace zelk::framework {

StringValue StringValue::unknown() {
  StringValue v;
  v.state_ = Value::State::Unknown;
  return v;
}

StringValue StringValue::known(std::string text) {
  StringValue v;
  v.state_ = Value::State::Known;
  v.text_ = std::move(text);
  return v;
}

Value StringValue::toValue() const {
  switch (state_) {
    case Value::State::Null:
      return Value::null(Type::string());
    case Value::State::Unknown:
      return Value::unknown(Type::string());
    case Value::State::Known:
      break;
  }
  return Value::string(text_);
}

StringMapValue StringMapValue::unknown() {
  StringMapValue v;
  v.state_ = Value::State::Unknown;
  return v;
}

StringMapValue StringMapValue::known(Elements elements) {
  StringMapValue v;
  v.state_ = Value::State::Known;
  v.elements_ = std::move(elements);
  return v;
}

StringMapValue StringMapValue::from(const std::optional<Elements>& pairs) {
  return pairs ? known(*pairs) : null();
}

// The Result comes from Value::map, which checks entries; those built here are all strings and so
// fit.
base::Result<Value> StringMapValue::toValue() const {
  const Type type = Type::map(Type::string());
  switch (state_) {
    case Value::State::Null:
      return Value::null(type);
    case Value::State::Unknown:
      return Value::unknown(type);
    case Value::State::Known:
      break;
  }
  std::map<std::string, Value> entries;
  for (const auto& [key, text] : elements_) entries.emplace(key, Value::string(text));
  return Value::map(Type::string(), std::move(entries));
}

}  // namespace zelk::framework
