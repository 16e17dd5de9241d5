/*
 * Defines the Terraform provider: its name, its two settings and the data source it offers.
 * Configure() reads the settings into the model, fills gaps from the environment and packs
 * endpoint, token and HTTP client into one shared client, which it leaves in the response for data
 * sources. New() wraps construction in a factory that carries the version.
 */
#include "internal/provider/provider.h"

#include <cstdlib>
#include <utility>

#include "internal/framework/model.h"
#include "internal/provider/secrets_data_source.h"

namespace zelk::provider {
namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to nothing both come out empty, so callers need a single test.
  return value == nullptr ? std::string() : std::string(value);
}

// The configured text when set and non-empty, else the environment's.
std::string resolveSetting(const framework::StringValue& configured, const char* variable) {
  std::string value = environmentValue(variable);
  // An empty configured text does not hide the environment: "" with ZELK_TOKEN=abc gives "abc",
  // while a configured "x" gives "x".
  if (!configured.isNull() && !configured.text().empty()) value = configured.text();
  return value;
}

}  // namespace

const framework::ModelBinding<zelkProviderModel>& zelkProviderModel::binding() {
  // Built once, on the first call. The names here must match the attribute names in Schema(), so a
  // rename has to be made in both places.
  static const framework::ModelBinding<zelkProviderModel> b{
      {"endpoint", &zelkProviderModel::Endpoint},
      {"token", &zelkProviderModel::Token},
  };
  return b;
}

zelkProvider::zelkProvider(std::string version) : version(std::move(version)) {}

void zelkProvider::Metadata(const framework::ProviderMetadataRequest&,
                            framework::ProviderMetadataResponse& resp) {
  resp.typeName = "zelk";
  resp.version = version;
}

void zelkProvider::Schema(const framework::ProviderSchemaRequest&,
                          framework::ProviderSchemaResponse& resp) {
  framework::Schema schema;
  schema.version = 0;
  schema.markdownDescription = "Read secrets from a self-hosted zelk server.";

  framework::Attribute endpoint;
  endpoint.name = "endpoint";
  endpoint.type = framework::Type::string();
  // Optional in the schema because the environment may supply it; Configure() is where a missing
  // value becomes an error.
  endpoint.optional = true;
  endpoint.markdownDescription =
      "Base URL of the zelk server. Falls back to the ZELK_ENDPOINT env var.";

  framework::Attribute token;
  token.name = "token";
  token.type = framework::Type::string();
  token.optional = true;
  token.sensitive = true;
  token.markdownDescription = "zelk service token. Falls back to the ZELK_TOKEN env var.";

  schema.attributes = {std::move(endpoint), std::move(token)};
  resp.schema = std::move(schema);
}

void zelkProvider::Configure(const base::Context&, const framework::ConfigureProviderRequest& req,
                             framework::ConfigureProviderResponse& resp) {
  zelkProviderModel config;
  resp.diagnostics.append(req.config.get(config));
  // Without a readable configuration the checks below could add misleading errors about missing
  // settings.
  if (resp.diagnostics.HasError()) return;

  std::string endpoint = resolveSetting(config.Endpoint, "ZELK_ENDPOINT");
  std::string token = resolveSetting(config.Token, "ZELK_TOKEN");

  // Both settings are checked before returning, so a user who lacks both sees both errors in one
  // run.
  if (endpoint.empty()) {
    resp.diagnostics.addError("Missing endpoint",
                              "Set provider `endpoint` or the ZELK_ENDPOINT environment variable.");
  }
  if (token.empty()) {
    resp.diagnostics.addError("Missing token",
                              "Set provider `token` or the ZELK_TOKEN environment variable.");
  }
  if (resp.diagnostics.HasError()) return;

  auto client = std::make_shared<const zelkClient>(
      zelkClient{std::move(endpoint), std::move(token), httpclient::defaultClient()});
  // Reached only without errors; on the early returns above no client is handed over.
  resp.dataSourceData = framework::ProviderData::of<zelkClient>(std::move(client), kClientTypeName);
}

std::vector<framework::DataSourceFactory> zelkProvider::DataSources() {
  return {NewSecretsDataSource};
}

std::vector<framework::ResourceFactory> zelkProvider::Resources() { return {}; }

std::string userAgent(const std::string& version) { return "terraform-provider-zelk/" + version; }

framework::ProviderFactory New(std::string version) {
  // The lambda keeps its own version and copies it on each call, so the factory can make any
  // number of independent providers.
  return [version = std::move(version)]() { return std::make_unique<zelkProvider>(version); };
}

}  // namespace zelk::provider
