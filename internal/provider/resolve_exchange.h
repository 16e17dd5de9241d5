// The resolve exchange: one authenticated GET to <endpoint>/api/resolve.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/framework/diagnostics.h"
#include "internal/framework/typed_values.h"
#include "internal/provider/provider.h"

namespace zelk::provider {

// Fetches the secrets of `project`/`environment` and, when known and
// non-empty, `folder`. Returns the server's map, or nullopt when the server
// sent none. Failures append one error ("request build failed", "zelk
// request failed", "zelk returned an error" or "invalid response") and
// return nullopt; the caller checks `diags`. No retries.
std::optional<std::map<std::string, std::string>> resolveSecrets(
    const zelkClient& client, const std::string& project, const std::string& environment,
    const framework::StringValue& folder, const base::Context& ctx, framework::Diagnostics& diags);

// The request URL: endpoint + "/api/resolve?" + query, joined as text.
std::string resolveUrl(const std::string& endpoint, const std::string& project,
                       const std::string& environment, const framework::StringValue& folder);

}  // namespace zelk::provider
