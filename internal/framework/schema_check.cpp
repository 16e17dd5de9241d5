/*
 * Checks a schema's version, names and flags, and puts its attributes in name order. checkSchema
 * collects all its findings instead of stopping at the first, and works on a sorted copy, so the
 * caller's schema is unchanged. ProviderServer runs the check on a schema and then stores the
 * sorted form.
 */
#include "internal/framework/schema_check.h"

#include <algorithm>
#include <set>

#include "internal/base/go_quote.h"

namespace zelk::framework {
namespace {

constexpr const char* kInvalidAttribute = "Invalid Attribute Definition";
constexpr const char* kReportSuffix =
    " This is always a problem with the provider and should be reported to the provider "
    "developer.";

}  // namespace

Diagnostics checkSchema(const Schema& schema) {
  Diagnostics diags;
  if (schema.version < 0)
    diags.addError("Invalid Schema Version", "Schema version " + std::to_string(schema.version) +
                                                 " is negative; versions start at 0." +
                                                 kReportSuffix);
  std::set<std::string> seen;
  // The loop binds to a member of the returned temporary, which keeps that Schema alive until the
  // loop ends. Diagnostics thus come out in name order.
  for (const Attribute& a : sortedSchema(schema).attributes) {
    if (a.name.empty()) {
      diags.addError(kInvalidAttribute,
                     std::string("An attribute has an empty name.") + kReportSuffix);
      continue;
    }
    const AttributePath path = AttributePath::root(a.name);
    // A repeat gets this one error and no flag checks: of three attributes named "x", the first
    // has its flags checked and the other two are reported here.
    if (!seen.insert(a.name).second) {
      diags.addAttributeError(
          path, kInvalidAttribute,
          "Attribute " + base::goQuote(a.name) + " is defined more than once." + kReportSuffix);
      continue;
    }
    if (!a.required && !a.optional && !a.computed) {
      diags.addAttributeError(path, kInvalidAttribute,
                              std::string("Attribute missing Required, Optional, or Computed "
                                          "definition.") +
                                  kReportSuffix);
    }
    // The flag tests are independent, so an attribute with all three flags gets two errors.
    // Optional with computed is allowed.
    if (a.required && a.optional) {
      diags.addAttributeError(
          path, kInvalidAttribute,
          std::string("Attribute cannot be both Required and Optional.") + kReportSuffix);
    }
    if (a.required && a.computed) {
      diags.addAttributeError(
          path, kInvalidAttribute,
          std::string("Attribute cannot be both Required and Computed.") + kReportSuffix);
    }
  }
  return diags;
}

Schema sortedSchema(Schema schema) {
  // Stable, so among equal names the one declared first stays first and is the one whose flags are
  // checked.
  std::stable_sort(schema.attributes.begin(), schema.attributes.end(),
                   [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
  return schema;
}

}  // namespace zelk::framework
