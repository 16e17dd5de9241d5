// Typed values used in provider models: a string and a map of strings, each
// null, unknown or known.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/framework/value.h"

namespace zelk::framework {

class StringValue {
 public:
  StringValue() = default;  // null
  static StringValue null() { return StringValue(); }
  static StringValue unknown();
  static StringValue known(std::string text);

  bool isNull() const { return state_ == Value::State::Null; }
  bool isUnknown() const { return state_ == Value::State::Unknown; }
  // The string; "" when null or unknown. A known "" is not null.
  const std::string& text() const { return text_; }

  Value toValue() const;
  bool operator==(const StringValue&) const = default;

 private:
  Value::State state_ = Value::State::Null;
  std::string text_;
};

class StringMapValue {
 public:
  using Elements = std::map<std::string, std::string>;

  StringMapValue() = default;  // null
  static StringMapValue null() { return StringMapValue(); }
  static StringMapValue unknown();
  static StringMapValue known(Elements elements);
  // Absent pairs give null; an empty collection gives a known, empty map.
  static StringMapValue from(const std::optional<Elements>& pairs);

  bool isNull() const { return state_ == Value::State::Null; }
  bool isUnknown() const { return state_ == Value::State::Unknown; }
  const Elements& elements() const { return elements_; }

  base::Result<Value> toValue() const;
  bool operator==(const StringMapValue&) const = default;

 private:
  Value::State state_ = Value::State::Null;
  Elements elements_;
};

}  // namespace zelk::framework
