// Decoding of the resolve API's JSON answer.
//
// The body must be one JSON value (checked whole before anything is kept).
// A top-level object's member whose name equals "secrets" ignoring case
// (ASCII letters, and U+017F as a long "s") fills `secrets`:
//   - JSON null clears it (no map), an object adds its members to it (a
//     repeated "secrets" adds to the same map), anything else is a type
//     error;
//   - inside it each member is one pair; the last of a repeated key wins,
//     null gives "", a non-string is a type error.
// A body of JSON null gives no map; another non-object body is a type error.
// Other members are skipped. Escapes are decoded; invalid UTF-8 and unpaired
// surrogate escapes in names and values become U+FFFD. Decoding goes on past
// a type error and the first one is reported, e.g.
//   json: cannot unmarshal number into a secrets value of type string
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelk::provider {

struct resolveResponse {
  std::optional<std::map<std::string, std::string>> Secrets;
};

// The decoded answer, or the first syntax error (which outranks any type
// error) or else the first type error.
base::Result<resolveResponse> decodeResolveResponse(std::string_view body);

}  // namespace zelk::provider
