/*
 * Builds the GET request for the resolve API and turns its outcome into a map of secrets.
 * resolveRequest gets its address from resolveUrl, has it checked and adds the bearer token; the
 * caller sends the request and hands what comes back to resolveAnswer. A failure in either half
 * leaves an error in the caller's diagnostics.
 */
#include "internal/provider/resolve_exchange.h"

#include <utility>

#include "internal/httpclient/request_url.h"
#include "internal/provider/query_encoding.h"
#include "internal/provider/resolve_response_json.h"
#include "internal/provider/url_parse_check.h"

namespace zelk::provider {

std::string resolveUrl(const std::string& endpoint, const std::string& project,
                       const std::string& environment, const framework::StringValue& folder) {
  std::optional<std::string_view> sentFolder;
  // Null, empty and unknown folders all leave the parameter out of the query.
  if (!folder.isNull() && !folder.text().empty()) sentFolder = folder.text();
  return endpoint + "/api/resolve?" + encodeResolveQuery(project, environment, sentFolder);
}

std::optional<httpclient::Request> resolveRequest(const zelkClient& client,
                                                  const std::string& project,
                                                  const std::string& environment,
                                                  const framework::StringValue& folder,
                                                  framework::Diagnostics& diags) {
  httpclient::Request request;
  request.method = "GET";
  request.url = resolveUrl(client.endpoint, project, environment, folder);
  // redactUrl is passed along so that a password in the endpoint shows as *** in the error text.
  if (base::Status parsed = checkRequestUrl(request.url, httpclient::redactUrl); !parsed) {
    diags.addError("request build failed", parsed.error());
    return std::nullopt;
  }
  request.headers.emplace_back("Authorization", "Bearer " + client.token);
  return request;
}

std::optional<std::map<std::string, std::string>> resolveAnswer(
    const base::Result<httpclient::Response>& result, framework::Diagnostics& diags) {
  if (!result.ok()) {
    diags.addError("zelk request failed", result.error());
    return std::nullopt;
  }

  const httpclient::Response& response = *result;
  // Success is 200 alone: a 201 with a well-formed body is still an error.
  if (response.status != 200) {
    diags.addError("zelk returned an error",
                   "HTTP " + std::to_string(response.status) + ": " + response.body);
    return std::nullopt;
  }

  base::Result<resolveResponse> decoded = decodeResolveResponse(response.body);
  if (!decoded) {
    diags.addError("invalid response", decoded.error());
    return std::nullopt;
  }
  // May be nullopt without a diagnostic, so callers must look at diags to recognise a failure.
  return std::move(decoded->Secrets);
}

}  // namespace zelk::provider
