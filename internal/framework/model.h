// Models: plain structs bound to block attributes by name.
//
//   struct exampleModel {
//     StringValue Name;
//     static const ModelBinding<exampleModel>& binding() {
//       static const ModelBinding<exampleModel> b{{"name", &exampleModel::Name}};
//       return b;
//     }
//   };
//
// Config::get decodes a block value into a model; State::set encodes a
// model back into a block value of the schema's object type.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/framework/diagnostics.h"
#include "internal/framework/typed_values.h"
#include "internal/framework/value.h"

namespace zelk::framework {

// Converters between block attribute values and typed values; they append a
// diagnostic with the attribute's path on a type mismatch.
StringValue stringFromValue(const Value& value, const std::string& attribute, Diagnostics& diags);
StringMapValue stringMapFromValue(const Value& value, const std::string& attribute,
                                  Diagnostics& diags);

// Typed value converted from an attribute value (see the two above).
template <class T>
T typedFromValue(const Value& value, const std::string& attribute, Diagnostics& diags) {
  if constexpr (std::is_same_v<T, StringValue>) {
    return stringFromValue(value, attribute, diags);
  } else {
    return stringMapFromValue(value, attribute, diags);
  }
}

template <class Model>
class ModelBinding {
 public:
  // One bound model member: a StringValue or StringMapValue member pointer.
  // Only the code for the member's own type is generated.
  class Field {
   public:
    template <class T>
    Field(T Model::*member)  // NOLINT: implicit, so bindings read {"name", &M::Name}
        : decode_([member](const Value& value, const std::string& name, Model& out,
                           Diagnostics& diags) {
            out.*member = typedFromValue<T>(value, name, diags);
          }),
          fill_([member](Model& out, bool unknown) {
            out.*member = unknown ? T::unknown() : T::null();
          }),
          encode_([member](const Model& model) -> base::Result<Value> {
            return (model.*member).toValue();
          }) {
      static_assert(std::is_same_v<T, StringValue> || std::is_same_v<T, StringMapValue>,
                    "bound members are StringValue or StringMapValue");
    }

   private:
    friend class ModelBinding;
    std::function<void(const Value&, const std::string&, Model&, Diagnostics&)> decode_;
    std::function<void(Model&, bool)> fill_;
    std::function<base::Result<Value>(const Model&)> encode_;
  };

  ModelBinding(std::initializer_list<std::pair<std::string, Field>> fields) : fields_(fields) {}

  // Decodes an object value by attribute name. Every bound attribute must be
  // present in the object. A null (unknown) object makes every field null
  // (unknown).
  Diagnostics decode(const Value& object, Model& out) const {
    Diagnostics diags;
    for (const auto& [name, field] : fields_) {
      if (!object.isKnown()) {
        field.fill_(out, object.isUnknown());
        continue;
      }
      const Value* v = object.attribute(name);
      if (v == nullptr) {
        diags.addAttributeError(AttributePath::root(name), "Value Conversion Error",
                                "The block value has no attribute \"" + name + "\".");
        continue;
      }
      field.decode_(*v, name, out, diags);
    }
    return diags;
  }

  // Encodes into an object of `type`; unbound attributes of `type` are null.
  // Fails when a bound field does not fit `type`.
  base::Result<Value> encode(const Model& model, const Type& type) const {
    std::map<std::string, Value> attributes;
    for (const auto& [name, attrType] : type.attributes()) attributes[name] = Value::null(attrType);
    for (const auto& [name, field] : fields_) {
      base::Result<Value> value = field.encode_(model);
      if (!value) return base::Error{value.error()};
      attributes[name] = std::move(value).value();
    }
    return Value::object(type, std::move(attributes));
  }

 private:
  std::vector<std::pair<std::string, Field>> fields_;
};

// A configuration as received with a request.
struct Config {
  Value raw;

  template <class Model>
  Diagnostics get(Model& out) const {
    return Model::binding().decode(raw, out);
  }
};

// The state a data source read returns.
struct State {
  Value raw;

  // Replaces the whole state with `model`, keeping the state's object type.
  // On a model that does not fit the type the state is left unchanged.
  template <class Model>
  Diagnostics set(const Model& model) {
    Diagnostics diags;
    base::Result<Value> encoded = Model::binding().encode(model, raw.type());
    if (!encoded) {
      diags.addError("Value Conversion Error",
                     "The model does not fit the state's type: " + encoded.error());
      return diags;
    }
    raw = std::move(encoded).value();
    return diags;
  }
};

}  // namespace zelk::framework
