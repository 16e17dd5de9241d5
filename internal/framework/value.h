// A Terraform value of a known type: null, unknown, or known.
//
// Known values hold: text (string; numbers keep their exact decimal text),
// a bool, elements (list, set, tuple) or entries (map, object). Values are
// immutable once built and cheap to copy.
//
// The collection and object factories check their input against the type
// and return a mismatch as an error; a tuple takes its type from its
// elements and cannot fail.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "internal/framework/type.h"

namespace zelk::framework {

class Value {
 public:
  enum class State { Null, Unknown, Known };

  Value();  // null of dynamic type
  static Value null(Type type);
  static Value unknown(Type type);
  static Value string(std::string text);
  // `decimal` is a plain decimal number text such as "42", "-1.5", "0.1".
  static Value number(std::string decimal);
  static Value boolean(bool b);
  // Elements must have the element type (any type fits a dynamic slot);
  // map entries and object attributes likewise.
  static base::Result<Value> list(Type element, std::vector<Value> elements);
  static base::Result<Value> set(Type element, std::vector<Value> elements);
  static Value tuple(std::vector<Value> elements);
  // A list, set or tuple of `elements`, whichever `type` is.
  static base::Result<Value> sequence(const Type& type, std::vector<Value> elements);
  static base::Result<Value> map(Type element, std::map<std::string, Value> entries);
  // Every attribute of `type` must have an entry, and no other key may be
  // present.
  static base::Result<Value> object(Type type, std::map<std::string, Value> attributes);

  const Type& type() const { return type_; }
  State state() const { return state_; }
  bool isNull() const { return state_ == State::Null; }
  bool isUnknown() const { return state_ == State::Unknown; }
  bool isKnown() const { return state_ == State::Known; }
  // True when this value and everything inside it is known.
  bool isWhollyKnown() const;

  // Accessors for known values; they return an empty value for other kinds.
  const std::string& text() const;                      // string, number
  bool boolean() const;                                 // bool
  const std::vector<Value>& elements() const;           // list, set, tuple
  const std::map<std::string, Value>& entries() const;  // map, object
  // Attribute of an object by name; nullptr when absent.
  const Value* attribute(const std::string& name) const;

  // Same type, state and content; set elements compare in any order. Numbers
  // compare by their decimal text.
  bool operator==(const Value& other) const;

 private:
  using Payload = std::variant<std::monostate, std::string, bool, std::vector<Value>,
                               std::map<std::string, Value>>;
  Value(Type type, State state, std::shared_ptr<const Payload> payload);
  Type type_;
  State state_ = State::Null;
  std::shared_ptr<const Payload> payload_;
};

}  // namespace zelk::framework
