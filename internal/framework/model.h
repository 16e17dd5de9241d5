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

#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/framework/diagnostics.h"
#include "internal/framework/typed_values.h"
#include "internal/framework/value.h"

namespace zelk::framework {

// Converters between block attribute values and typed values; they append a
// diagnostic with the attribute's path on a type mismatch.
StringValue stringFromValue(const Value& value, const std::string& attribute, Diagnostics& diags);
StringMapValue stringMapFromValue(const Value& value, const std::string& attribute,
                                  Diagnostics& diags);

template <class Model>
class ModelBinding {
 public:
  using Field = std::variant<StringValue Model::*, StringMapValue Model::*>;

  ModelBinding(std::initializer_list<std::pair<std::string, Field>> fields) : fields_(fields) {}

  // Decodes an object value by attribute name. Every bound attribute must be
  // present in the object.
  Diagnostics decode(const Value& object, Model& out) const {
    Diagnostics diags;
    for (const auto& [name, field] : fields_) {
      const Value* v = object.attribute(name);
      if (v == nullptr) {
        diags.addAttributeError(AttributePath::root(name), "Value Conversion Error",
                                "The block value has no attribute \"" + name + "\".");
        continue;
      }
      std::visit(
          [&](auto member) {
            using T = std::remove_reference_t<decltype(out.*member)>;
            if constexpr (std::is_same_v<T, StringValue>) {
              out.*member = stringFromValue(*v, name, diags);
            } else {
              out.*member = stringMapFromValue(*v, name, diags);
            }
          },
          field);
    }
    return diags;
  }

  // Encodes into an object of `type`; unbound attributes of `type` are null.
  Value encode(const Model& model, const Type& type) const {
    std::map<std::string, Value> attributes;
    for (const auto& [name, attrType] : type.attributes()) attributes[name] = Value::null(attrType);
    for (const auto& [name, field] : fields_) {
      std::visit([&](auto member) { attributes[name] = (model.*member).toValue(); }, field);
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

  template <class Model>
  Diagnostics set(const Model& model) {
    Diagnostics diags;
    raw = Model::binding().encode(model, raw.type());
    return diags;
  }
};

}  // namespace zelk::framework
