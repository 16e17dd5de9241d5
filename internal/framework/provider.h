// The interface a provider implements.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/framework/data_source.h"
#include "internal/framework/diagnostics.h"
#include "internal/framework/model.h"
#include "internal/framework/provider_data.h"
#include "internal/framework/schema.h"

namespace zelk::framework {

struct ProviderMetadataRequest {};
struct ProviderMetadataResponse {
  // ProviderServer passes this name on to the Metadata call of each data source.
  std::string typeName;
  std::string version;
};
struct ProviderSchemaRequest {};
struct ProviderSchemaResponse {
  framework::Schema schema;
  Diagnostics diagnostics;
};
struct ConfigureProviderRequest {
  Config config;
  std::string terraformVersion;
  bool deferralAllowed = false;
};
// ProviderServer keeps dataSourceData only if diagnostics holds no error; a failed Configure
// leaves data sources with empty data.
struct ConfigureProviderResponse {
  Diagnostics diagnostics;
  ProviderData dataSourceData;
  ProviderData resourceData;
};

// Managed resources: none are offered yet; the list type keeps room for them.
class Resource {
 public:
  virtual ~Resource() = default;
};
using ResourceFactory = std::function<std::unique_ptr<Resource>()>;

// The ProviderServer constructor calls Metadata, Schema, DataSources and Resources once each, in
// that order. Configure comes later and may run more than once.
class Provider {
 public:
  // Virtual because the server owns the provider through a pointer to this base.
  virtual ~Provider() = default;
  virtual void Metadata(const ProviderMetadataRequest& req, ProviderMetadataResponse& resp) = 0;
  virtual void Schema(const ProviderSchemaRequest& req, ProviderSchemaResponse& resp) = 0;
  virtual void Configure(const base::Context& ctx, const ConfigureProviderRequest& req,
                         ConfigureProviderResponse& resp) = 0;
  // Each factory is called once at startup to learn its name and schema, then again for requests,
  // so it has to be callable repeatedly.
  virtual std::vector<DataSourceFactory> DataSources() = 0;
  virtual std::vector<ResourceFactory> Resources() = 0;
};

using ProviderFactory = std::function<std::unique_ptr<Provider>()>;

}  // namespace zelk::framework
