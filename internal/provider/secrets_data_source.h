// The zelk_secrets data source: the secrets of a project, environment and
// optional folder as a sensitive map of strings.
#pragma once

#include <memory>
#include <optional>

#include "internal/framework/data_source.h"
#include "internal/framework/typed_values.h"
#include "internal/httpclient/http_client.h"
#include "internal/provider/provider.h"

namespace zelk::provider {

struct secretsModel {
  framework::StringValue Project;
  framework::StringValue Environment;
  framework::StringValue Folder;
  framework::StringMapValue Values;

  static const framework::ModelBinding<secretsModel>& binding();
};

// Lives for one request: made by the factory, configured, read, dropped.
class secretsDataSource : public framework::DataSource {
 public:
  void Metadata(const framework::DataSourceMetadataRequest& req,
                framework::DataSourceMetadataResponse& resp) override;
  void Schema(const framework::DataSourceSchemaRequest& req,
              framework::DataSourceSchemaResponse& resp) override;
  // Stores the provider's zelkClient; nothing given leaves `client` empty.
  void Configure(const framework::DataSourceConfigureRequest& req,
                 framework::DataSourceConfigureResponse& resp) override;
  // Resolves the configured project/environment/folder and sets the state;
  // on any error the state is left as it came.
  void Read(const base::Context& ctx, const framework::ReadDataSourceRequest& req,
            framework::ReadDataSourceResponse& resp) override;
  // The same without waiting: the exchange runs on the HTTP client's
  // thread, which ends the read.
  void StartRead(std::shared_ptr<const base::Context> ctx, framework::ReadDataSourceRequest req,
                 framework::ReadDataSourceResponse resp,
                 framework::ReadDataSourceDone done) override;

  std::shared_ptr<const zelkClient> client;

 private:
  // The resolve request for the configuration read into `config`; nullopt
  // after an error in `resp`.
  std::optional<httpclient::Request> resolveRequestFor(
      const framework::ReadDataSourceRequest& req, secretsModel& config,
      framework::ReadDataSourceResponse& resp) const;
  // Sets the state from the exchange's outcome, or the error.
  static void applyAnswer(const secretsModel& config,
                          const base::Result<httpclient::Response>& result,
                          framework::ReadDataSourceResponse& resp);
};

std::unique_ptr<framework::DataSource> NewSecretsDataSource();

}  // namespace zelk::provider
