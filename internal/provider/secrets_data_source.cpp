/*
 * Implements the data source that reads a project's secrets into a map attribute. Configure stores
 * the client, and a read then takes the configuration into a secretsModel, builds the request,
 * sends it and writes the answer to the state. Read and StartRead share resolveRequestFor and
 * applyAnswer and differ only in the send between them, one waiting for the answer and the other
 * passing a completion. Without a stored client a read ends in an error before any request is
 * built.
 */
#include "internal/provider/secrets_data_source.h"

#include <utility>

#include "internal/framework/model.h"
#include "internal/provider/resolve_exchange.h"

namespace zelk::provider {

// Ties attribute names to model fields. The names must match those in Schema, so an attribute
// added or renamed there has to be changed here too.
const framework::ModelBinding<secretsModel>& secretsModel::binding() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const framework::ModelBinding<secretsModel> b{
      {"project", &secretsModel::Project},
      {"environment", &secretsModel::Environment},
      {"folder", &secretsModel::Folder},
      {"values", &secretsModel::Values},
  };
  return b;
}

std::unique_ptr<framework::DataSource> NewSecretsDataSource() {
  return std::make_unique<secretsDataSource>();
}

void secretsDataSource::Metadata(const framework::DataSourceMetadataRequest& req,
                                 framework::DataSourceMetadataResponse& resp) {
  // A provider type name of "zelk" gives "zelk_secrets".
  resp.typeName = req.providerTypeName + "_secrets";
}

void secretsDataSource::Schema(const framework::DataSourceSchemaRequest&,
                               framework::DataSourceSchemaResponse& resp) {
  framework::Schema schema;
  schema.version = 0;
  schema.markdownDescription =
      "Resolves the secrets for a zelk project/environment/folder into a map.";

  framework::Attribute project;
  project.name = "project";
  project.type = framework::Type::string();
  project.required = true;
  project.markdownDescription = "Project slug.";

  framework::Attribute environment;
  environment.name = "environment";
  environment.type = framework::Type::string();
  environment.required = true;
  environment.markdownDescription = "Environment slug (e.g. prod).";

  framework::Attribute folder;
  folder.name = "folder";
  folder.type = framework::Type::string();
  folder.optional = true;
  folder.markdownDescription = "Optional folder path (e.g. /database). Defaults to the root.";

  framework::Attribute values;
  values.name = "values";
  values.type = framework::Type::map(framework::Type::string());
  // Filled by the read and not by the user, and marked sensitive because it holds the secrets
  // themselves.
  values.computed = true;
  values.sensitive = true;
  values.markdownDescription = "Resolved secret key/value pairs.";

  // Listed by name, not in the order they are built above.
  schema.attributes = {std::move(environment), std::move(folder), std::move(project),
                       std::move(values)};
  resp.schema = std::move(schema);
}

void secretsDataSource::Configure(const framework::DataSourceConfigureRequest& req,
                                  framework::DataSourceConfigureResponse& resp) {
  // Without provider data this is no error and leaves client as it was; a read that still finds
  // none reports it.
  if (req.providerData.empty()) return;
  if (auto configured = req.providerData.as<zelkClient>()) {
    client = std::move(configured);
    return;
  }
  resp.diagnostics.addError("Unexpected provider data", std::string("expected ") + kClientTypeName +
                                                            ", got " + req.providerData.typeName());
}

// The steps both kinds of read share before sending. It fills config, which the caller needs again
// for applyAnswer, and nullopt means that resp already holds the error.
std::optional<httpclient::Request> secretsDataSource::resolveRequestFor(
    const framework::ReadDataSourceRequest& req, secretsModel& config,
    framework::ReadDataSourceResponse& resp) const {
  // Appended before the test below, so that diagnostics which are not errors are kept as well.
  resp.diagnostics.append(req.config.get(config));
  if (resp.diagnostics.HasError()) return std::nullopt;

  if (client == nullptr) {
    resp.diagnostics.addError(
        "Unconfigured zelk client",
        "The provider was not configured before this read. Configure the provider block (or "
        "ZELK_ENDPOINT and ZELK_TOKEN) and run again.");
    return std::nullopt;
  }

  // The folder is passed as a whole value, not as text, because null and unknown still matter
  // there.
  return resolveRequest(*client, config.Project.text(), config.Environment.text(), config.Folder,
                        resp.diagnostics);
}

void secretsDataSource::applyAnswer(const secretsModel& config,
                                    const base::Result<httpclient::Response>& result,
                                    framework::ReadDataSourceResponse& resp) {
  auto secrets = resolveAnswer(result, resp.diagnostics);
  // Tests the diagnostics and not the map, because an answer without secrets is valid and has no
  // map. After an error the state is not written.
  if (resp.diagnostics.HasError()) return;

  // Starts from the configuration so that project, environment and folder are carried into the
  // state unchanged.
  secretsModel state = config;
  state.Values = framework::StringMapValue::from(secrets);
  resp.diagnostics.append(resp.state.set(state));
}

void secretsDataSource::Read(const base::Context& ctx, const framework::ReadDataSourceRequest& req,
                             framework::ReadDataSourceResponse& resp) {
  secretsModel config;
  const std::optional<httpclient::Request> request = resolveRequestFor(req, config, resp);
  // client is not null here, since resolveRequestFor gives no request without one.
  if (request) applyAnswer(config, client->http->send(ctx, *request), resp);
}

// Takes its arguments by value because the read may finish after this call returns.
void secretsDataSource::StartRead(std::shared_ptr<const base::Context> ctx,
                                  framework::ReadDataSourceRequest req,
                                  framework::ReadDataSourceResponse resp,
                                  framework::ReadDataSourceDone done) {
  secretsModel config;
  std::optional<httpclient::Request> request = resolveRequestFor(req, config, resp);
  // No completion will run in this case, so done is called here with the errors gathered so far.
  if (!request) return done(std::move(resp));
  // The completion keeps what it needs, not this data source.
  client->http->start(std::move(ctx), std::move(*request),
                      done.guard([config = std::move(config), resp = std::move(resp),
                                  done](base::Result<httpclient::Response> result) mutable {
                        // config and resp were moved into the completion, which is mutable so that
                        // it can change resp and then move it out.
                        applyAnswer(config, result, resp);
                        done(std::move(resp));
                      }));
}

}  // namespace zelk::provider
