// The zelk provider: type name, configuration schema, and the configured
// client handed to data sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/framework/provider.h"
#include "internal/framework/typed_values.h"
#include "internal/httpclient/http_client.h"

namespace zelk::provider {

// The configured client. Made by zelkProvider::Configure and never changed
// afterwards; read concurrently by data source reads.
struct zelkClient {
  std::string endpoint;  // base URL as configured
  std::string token;
  std::shared_ptr<httpclient::Client> http;  // the process-wide client
};

struct zelkProviderModel {
  framework::StringValue Endpoint;
  framework::StringValue Token;

  static const framework::ModelBinding<zelkProviderModel>& binding();
};

class zelkProvider : public framework::Provider {
 public:
  explicit zelkProvider(std::string version);

  void Metadata(const framework::ProviderMetadataRequest& req,
                framework::ProviderMetadataResponse& resp) override;
  void Schema(const framework::ProviderSchemaRequest& req,
              framework::ProviderSchemaResponse& resp) override;
  // Resolves endpoint and token from the configuration, falling back to
  // ZELK_ENDPOINT and ZELK_TOKEN (read at every call) where a value is null,
  // unknown or empty. Hands a new zelkClient to data sources.
  void Configure(const base::Context& ctx, const framework::ConfigureProviderRequest& req,
                 framework::ConfigureProviderResponse& resp) override;
  std::vector<framework::DataSourceFactory> DataSources() override;
  std::vector<framework::ResourceFactory> Resources() override;

  std::string version;
};

// The provider factory: each call makes a new zelkProvider reporting `version`.
framework::ProviderFactory New(std::string version);

// How the provider names itself to the zelk server: the User-Agent
// "terraform-provider-zelk/<version>".
std::string userAgent(const std::string& version);

// The name zelkClient data carries in "Unexpected provider data" messages.
inline constexpr const char* kClientTypeName = "*zelkClient";

}  // namespace zelk::provider
