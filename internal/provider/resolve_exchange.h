// The resolve exchange: one authenticated GET to <endpoint>/api/resolve.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/framework/diagnostics.h"
#include "internal/framework/typed_values.h"
#include "internal/httpclient/http_client.h"
#include "internal/provider/provider.h"

namespace zelk::provider {

// The exchange fetches the secrets of `project`/`environment` and, when
// known and non-empty, `folder`, in two halves so that a caller can send the
// request without waiting for the answer. No retries. Each half appends at
// most one error: "request build failed", then "zelk request failed", "zelk
// returned an error" or "invalid response".

// The exchange's request, with the client's token; nullopt after appending
// "request build failed".
std::optional<httpclient::Request> resolveRequest(const zelkClient& client,
                                                  const std::string& project,
                                                  const std::string& environment,
                                                  const framework::StringValue& folder,
                                                  framework::Diagnostics& diags);
// The server's map in the exchange's outcome, or nullopt when it sent none
// or after an error.
std::optional<std::map<std::string, std::string>> resolveAnswer(
    const base::Result<httpclient::Response>& result, framework::Diagnostics& diags);

// The request URL: endpoint + "/api/resolve?" + query, joined as text.
std::string resolveUrl(const std::string& endpoint, const std::string& project,
                       const std::string& environment, const framework::StringValue& folder);

}  // namespace zelk::provider
