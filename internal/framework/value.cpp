/*
 * Builds typed values, checks that nested parts fit their declared types, and compares values. A
 * Value joins a type and a state to a shared const payload; null and unknown values carry a type
 * but no payload. The list, set, map and object factories check each part before they store it and
 * return an Error on a misfit, while the scalar and tuple factories cannot report one. The
 * accessors answer with an empty result when the payload is absent or of another kind, so a caller
 * who must tell null from empty has to look at the state.
 */
#include "internal/framework/value.h"

#include <utility>

namespace zelk::framework {
namespace {

// Whether a value of type `actual` may stand where `slot` is declared: the
// types are equal but where the slot says dynamic, at any depth. A tuple's
// type comes from its elements, so a tuple decoded for tuple[dynamic] has a
// concrete type that must still fit that slot inside an object or
// collection.
bool conforms(const Type& actual, const Type& slot) {
  // Only the slot can be a wildcard: a string fits a dynamic slot, but a value of type dynamic
  // does not fit a string slot.
  if (slot.kind() == Type::Kind::Dynamic || actual == slot) return true;
  if (actual.kind() != slot.kind()) return false;
  switch (slot.kind()) {
    case Type::Kind::List:
    case Type::Kind::Set:
    case Type::Kind::Map:
      return conforms(actual.element(), slot.element());
    case Type::Kind::Tuple: {
      const auto& a = actual.elements();
      const auto& s = slot.elements();
      // A dynamic slot stands for one element, not for several: tuple[string, number] fits
      // tuple[dynamic, number] but not tuple[dynamic].
      if (a.size() != s.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!conforms(a[i], s[i])) return false;
      return true;
    }
    case Type::Kind::Object: {
      const auto& a = actual.attributes();
      const auto& s = slot.attributes();
      if (a.size() != s.size()) return false;
      // Both maps are sorted and equally long, so walking them in step pairs equal names; the
      // first difference means that the attribute sets differ.
      for (auto ai = a.begin(), si = s.begin(); ai != a.end(); ++ai, ++si)
        if (ai->first != si->first || !conforms(ai->second, si->second)) return false;
      return true;
    }
    default:
      // Equal primitives were accepted at the top, so nothing that fits gets this far.
      return false;
  }
}

// Looks at the type alone, so a null or unknown value fits wherever a known one of its type does.
bool fits(const Value& value, const Type& slot) { return conforms(value.type(), slot); }

// An error text when an element does not fit `element`; empty otherwise.
std::string elementMismatch(const Type& element, const std::vector<Value>& elements,
                            const char* what) {
  for (const Value& v : elements)
    if (!fits(v, element))
      return std::string(what) + " element of type " + v.type().json() + " where " +
             element.json() + " is required";
  return "";
}

// Ignores order but respects counts: each element of a claims one unclaimed equal element of b.
// For [x, x, y] against [x, y, y] the second x finds nothing left, so they differ. The cost grows
// with the square of the size.
bool sameMultiset(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  std::vector<bool> used(b.size(), false);
  for (const Value& x : a) {
    bool found = false;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (!used[i] && b[i] == x) {
        used[i] = true;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

Value::Value() : type_(Type::dynamic()) {}

Value::Value(Type type, State state, std::shared_ptr<const Payload> payload)
    : type_(std::move(type)), state_(state), payload_(std::move(payload)) {}

Value Value::null(Type type) { return Value(std::move(type), State::Null, nullptr); }

Value Value::unknown(Type type) { return Value(std::move(type), State::Unknown, nullptr); }

Value Value::string(std::string text) {
  return Value(Type::string(), State::Known, std::make_shared<const Payload>(std::move(text)));
}

Value Value::number(std::string decimal) {
  return Value(Type::number(), State::Known, std::make_shared<const Payload>(std::move(decimal)));
}

Value Value::boolean(bool b) {
  return Value(Type::boolean(), State::Known, std::make_shared<const Payload>(b));
}

base::Result<Value> Value::list(Type element, std::vector<Value> elements) {
  // The check must come first, because the lines below move both arguments away.
  if (std::string error = elementMismatch(element, elements, "list"); !error.empty())
    return base::Error{std::move(error)};
  return Value(Type::list(std::move(element)), State::Known,
               std::make_shared<const Payload>(std::move(elements)));
}

// Stores the elements in the given order, duplicates included; it is operator== that disregards
// their order.
base::Result<Value> Value::set(Type element, std::vector<Value> elements) {
  if (std::string error = elementMismatch(element, elements, "set"); !error.empty())
    return base::Error{std::move(error)};
  return Value(Type::set(std::move(element)), State::Known,
               std::make_shared<const Payload>(std::move(elements)));
}

// The type is derived from the elements, so a string and a bool give tuple[string, bool] and no
// misfit can arise. The types have to be collected before the elements are moved.
Value Value::tuple(std::vector<Value> elements) {
  std::vector<Type> types;
  types.reserve(elements.size());
  for (const Value& v : elements) types.push_back(v.type());
  return Value(Type::tuple(std::move(types)), State::Known,
               std::make_shared<const Payload>(std::move(elements)));
}

base::Result<Value> Value::sequence(const Type& type, std::vector<Value> elements) {
  switch (type.kind()) {
    case Type::Kind::Tuple:
      // The declared element types are not compared here; the tuple carries its own type, which is
      // checked once it is placed inside a collection or object.
      return tuple(std::move(elements));
    case Type::Kind::Set:
      return set(type.element(), std::move(elements));
    // Any kind but tuple and set becomes a list. Where the type has no element type, element()
    // gives dynamic, which accepts every element.
    default:
      return list(type.element(), std::move(elements));
  }
}

base::Result<Value> Value::map(Type element, std::map<std::string, Value> entries) {
  for (const auto& [key, v] : entries)
    if (!fits(v, element))
      return base::Error{"map entry of type " + v.type().json() + " where " + element.json() +
                         " is required"};
  return Value(Type::map(std::move(element)), State::Known,
               std::make_shared<const Payload>(std::move(entries)));
}

base::Result<Value> Value::object(Type type, std::map<std::string, Value> attributes) {
  if (type.kind() != Type::Kind::Object)
    return base::Error{"object value of non-object type " + type.json()};
  const auto& attrTypes = type.attributes();
  // With equal counts, finding each declared name below also rules out undeclared ones: {a, c}
  // given for {a, b} passes here and fails on b.
  if (attributes.size() != attrTypes.size())
    return base::Error{"an object with " + std::to_string(attrTypes.size()) +
                       " attributes is required (" + std::to_string(attributes.size()) + " given)"};
  for (const auto& [name, attrType] : attrTypes) {
    auto it = attributes.find(name);
    if (it == attributes.end())
      return base::Error{"object value has no attribute \"" + name + "\""};
    if (!fits(it->second, attrType))
      return base::Error{"object attribute \"" + name + "\" has type " + it->second.type().json() +
                         " where " + attrType.json() + " is required"};
  }
  // Keeps the declared type: a slot declared dynamic stays dynamic in the object's type, while the
  // value in it keeps its own concrete type.
  return Value(std::move(type), State::Known,
               std::make_shared<const Payload>(std::move(attributes)));
}

// A single unknown at any depth gives false. Null counts as known, and so does an empty
// collection.
bool Value::isWhollyKnown() const {
  if (state_ == State::Unknown) return false;
  if (state_ == State::Null || payload_ == nullptr) return true;
  if (const auto* items = std::get_if<std::vector<Value>>(payload_.get())) {
    for (const Value& v : *items)
      if (!v.isWhollyKnown()) return false;
  } else if (const auto* entries = std::get_if<std::map<std::string, Value>>(payload_.get())) {
    for (const auto& [key, v] : *entries)
      if (!v.isWhollyKnown()) return false;
  }
  return true;
}

// Serves strings and numbers alike, since both store text.
const std::string& Value::text() const {
  static const std::string kNone;
  if (payload_ == nullptr) return kNone;
  const auto* s = std::get_if<std::string>(payload_.get());
  return s != nullptr ? *s : kNone;
}

bool Value::boolean() const {
  if (payload_ == nullptr) return false;
  const auto* b = std::get_if<bool>(payload_.get());
  return b != nullptr && *b;
}

const std::vector<Value>& Value::elements() const {
  static const std::vector<Value> kNone;
  if (payload_ == nullptr) return kNone;
  const auto* items = std::get_if<std::vector<Value>>(payload_.get());
  return items != nullptr ? *items : kNone;
}

const std::map<std::string, Value>& Value::entries() const {
  static const std::map<std::string, Value> kNone;
  if (payload_ == nullptr) return kNone;
  const auto* entries = std::get_if<std::map<std::string, Value>>(payload_.get());
  return entries != nullptr ? *entries : kNone;
}

// The kind test keeps map entries, which are stored the same way, from passing as attributes. A
// null or unknown object has no entries, so it gives nullptr as well. The pointer leads into the
// payload and is valid only while some Value holds that.
const Value* Value::attribute(const std::string& name) const {
  if (type_.kind() != Type::Kind::Object) return nullptr;
  const auto& attrs = entries();
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& other) const {
  if (state_ != other.state_ || !(type_ == other.type_)) return false;
  // Null and unknown values have no content to compare, and copies that share a payload need no
  // walk.
  if (state_ != State::Known || payload_ == other.payload_) return true;
  if (payload_ == nullptr || other.payload_ == nullptr) return false;
  if (type_.kind() == Type::Kind::Set) return sameMultiset(elements(), other.elements());
  // Sets nested deeper still compare without order, because comparing the elements comes back to
  // this operator.
  return *payload_ == *other.payload_;
}

}  // namespace zelk::framework
