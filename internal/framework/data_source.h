// The interface a data source implements.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// Ends one read started with DataSource::StartRead. Copies end the same
// read: the first call of either function below ends it, later calls do
// nothing. Thread-safe; never throws.
class ReadDataSourceDone {
 public:
  // `finish` is called once with the response that ends the read; `initial`
  // is the response as the read began, what fail() answers.
  ReadDataSourceDone(ReadDataSourceResponse initial,
                     std::function<void(ReadDataSourceResponse)> finish);

  // Ends the read with `resp`.
  void operator()(ReadDataSourceResponse resp) const noexcept;
  // Ends the read with the initial response plus the "Unexpected Provider
  // Error" diagnostic: for a read whose own code threw.
  void fail() const noexcept;

  // `step` made safe for a callback that runs where no exception may pass
  // (an exchange's completion, on the HTTP client's thread): an exception
  // from it ends the read as fail() does.
  template <class Step>
  auto guard(Step step) const {
    return [done = *this, step = std::move(step)](auto&&... args) mutable noexcept {
      try {
        step(std::forward<decltype(args)>(args)...);
      } catch (...) {
        done.fail();
      }
    };
  }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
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
  // Blocks until the read ends.
  virtual void Read(const base::Context& ctx, const ReadDataSourceRequest& req,
                    ReadDataSourceResponse& resp) = 0;
  // Starts the read and returns without waiting for it; `done` ends it, on
  // whichever thread the read ends. The default runs the blocking Read on a
  // worker thread, so that no caller ever waits for it. A data source that
  // waits on anything (an HTTP exchange) overrides this, starts its work
  // and hands its completion to `done.guard`. The server keeps the data source
  // alive until every copy of `done` is gone, so a data source must not
  // keep one itself. `ctx` is the call's context, for cancellation.
  virtual void StartRead(std::shared_ptr<const base::Context> ctx, ReadDataSourceRequest req,
                         ReadDataSourceResponse resp, ReadDataSourceDone done);
};

using DataSourceFactory = std::function<std::unique_ptr<DataSource>()>;

}  // namespace zelk::framework
