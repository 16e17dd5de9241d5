/*
 * Builds, reads and compares type descriptions. A factory sets the kind and, for a compound type,
 * moves the nested types into a shared const holder, so copying a Type copies pointers and not the
 * tree. The accessors read the holders back, and equality goes through them level by level.
 */
#include "internal/framework/type.h"

#include <utility>

namespace zelk::framework {

Type Type::string() { return Type(Kind::String); }
Type Type::number() { return Type(Kind::Number); }
Type Type::boolean() { return Type(Kind::Bool); }
Type Type::dynamic() { return Type(Kind::Dynamic); }

Type Type::list(Type element) {
  Type t(Kind::List);
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}

Type Type::set(Type element) {
  Type t(Kind::Set);
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}

Type Type::map(Type element) {
  Type t(Kind::Map);
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}

Type Type::object(std::map<std::string, Type> attributes) {
  Type t(Kind::Object);
  t.attributes_ = std::make_shared<const std::map<std::string, Type>>(std::move(attributes));
  return t;
}

Type Type::tuple(std::vector<Type> elements) {
  Type t(Kind::Tuple);
  t.elements_ = std::make_shared<const std::vector<Type>>(std::move(elements));
  return t;
}

// A type without an element, such as string, answers with a static dynamic type, so check kind()
// to tell it from a list of dynamic.
const Type& Type::element() const {
  static const Type kNone = Type::dynamic();
  return element_ ? *element_ : kNone;
}

const std::map<std::string, Type>& Type::attributes() const {
  static const std::map<std::string, Type> kNone;
  return attributes_ ? *attributes_ : kNone;
}

const std::vector<Type>& Type::elements() const {
  static const std::vector<Type> kNone;
  return elements_ ? *elements_ : kNone;
}

bool Type::operator==(const Type& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::List:
    case Kind::Set:
    case Kind::Map:
      return element() == other.element();
    case Kind::Object:
      // Copies of one type share the same map, so the pointer test settles them without a walk;
      // objects built separately are compared by content.
      return attributes_ == other.attributes_ || attributes() == other.attributes();
    case Kind::Tuple:
      return elements_ == other.elements_ || elements() == other.elements();
    default:
      return true;
  }
}

}  // namespace zelk::framework
