// Checks that a schema is one Terraform accepts.
#pragma once

#include "internal/framework/diagnostics.h"
#include "internal/framework/schema.h"

namespace zelk::framework {

// Errors for attribute flag combinations Terraform rejects (none of
// required/optional/computed; required with optional or computed), for
// duplicate or empty attribute names, and for a negative version.
Diagnostics checkSchema(const Schema& schema);

// `schema` with its attributes in ascending order of name.
Schema sortedSchema(Schema schema);

}  // namespace zelk::framework
