// The interface a data source implements.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/framework/diagnostics.h"
#include "internal/framework/model.h"
#include "internal/framework/provider_data.h"
#include "internal/framework/schema.h"

namespace zelk::framework {

struct DataSourceMetadataRequest {
  std::string providerTypeName;
};
struct DataSourceMetadataResponse {
  std::string typeName;
};
struct DataSourceSchemaRequest {};
struct DataSourceSchemaResponse {
  framework::Schema schema;
  Diagnostics diagnostics;
};
struct DataSourceConfigureRequest {
  ProviderData providerData;  // empty before the provider is configured
};
struct DataSourceConfigureResponse {
  Diagnostics diagnostics;
};
struct ReadDataSourceRequest {
  Config config;
};
struct ReadDataSourceResponse {
  State state;  // starts as a copy of the configuration
  Diagnostics diagnostics;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual void Metadata(const DataSourceMetadataRequest& req, DataSourceMetadataResponse& resp) = 0;
  virtual void Schema(const DataSourceSchemaRequest& req, DataSourceSchemaResponse& resp) = 0;
  virtual void Configure(const DataSourceConfigureRequest& req, DataSourceConfigureResponse& resp) {
    (void)req;
    (void)resp;
  }
  virtual void Read(const base::Context& ctx, const ReadDataSourceRequest& req,
                    ReadDataSourceResponse& resp) = 0;
};

using DataSourceFactory = std::function<std::unique_ptr<DataSource>()>;

}  // namespace zelk::framework
