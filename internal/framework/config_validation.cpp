/*
 * Checks each attribute of a configuration against the flags in its schema and collects the
 * findings as diagnostics. The three checks are independent of one another, and walking the sorted
 * schema fixes the order of the findings whatever order the schema lists its attributes in.
 */
#include "internal/framework/config_validation.h"

#include "internal/framework/schema_check.h"

namespace zelk::framework {

Diagnostics validateConfig(const Schema& schema, const Value& config) {
  Diagnostics diags;
  if (!config.isKnown()) return diags;
  for (const Attribute& a : sortedSchema(schema).attributes) {
    const Value* value = config.attribute(a.name);
    if (value == nullptr) continue;  // the decoder guarantees every attribute
    const AttributePath path = AttributePath::root(a.name);
    const std::string pathText = path.text();
    if (a.required && value->isNull()) {
      diags.addAttributeError(
          path, "Missing Configuration for Required Attribute",
          "Must set a configuration value for the " + pathText +
              " attribute as the provider has marked it as required.\n\n"
              "Refer to the provider documentation or contact the provider developers for "
              "additional information about configurable attributes that are required.");
    }
    // Only null passes here. An unknown value also counts as set, because the configuration has an
    // expression for it. Optional attributes that are also computed are left out of this check.
    if (a.computed && !a.optional && !a.required && !value->isNull()) {
      diags.addAttributeError(
          path, "Invalid Configuration for Read-Only Attribute",
          "Cannot set value for this attribute as the provider has marked it as read-only. "
          "Remove the configuration line setting the value.\n\n"
          "Refer to the provider documentation or contact the provider developers for "
          "additional information about configurable and read-only attributes that are "
          "supported.");
    }
    // isKnown() is false for null too, so an unset deprecated attribute draws no warning.
    if (!a.deprecationMessage.empty() && value->isKnown()) {
      diags.addAttributeWarning(path, "Attribute Deprecated", a.deprecationMessage);
    }
  }
  return diags;
}

}  // namespace zelk::framework
