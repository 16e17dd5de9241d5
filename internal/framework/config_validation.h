// Validation of a configuration value against its schema.
#pragma once

#include "internal/framework/diagnostics.h"
#include "internal/framework/schema.h"
#include "internal/framework/value.h"

namespace zelk::framework {

// Per attribute, in ascending order of name: a null required attribute →
// "Missing Configuration for Required Attribute"; a non-null (unknown
// included) computed-only attribute → "Invalid Configuration for Read-Only
// Attribute"; a deprecated attribute set to a known value → the warning
// "Attribute Deprecated". Unknown values pass the required check. A null or
// unknown configuration gives nothing.
Diagnostics validateConfig(const Schema& schema, const Value& config);

}  // namespace zelk::framework
