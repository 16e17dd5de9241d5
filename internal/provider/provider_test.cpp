/*
 * Calls zelkProvider directly, with no server layer in between, to check its configuration,
 * schema, metadata and factories. The helpers build a typed configuration from the provider's own
 * schema; the Configure tests pass it in and then inspect the diagnostics and the client placed in
 * the response. ZELK_ENDPOINT and ZELK_TOKEN are process-wide state that Configure reads, so these
 * tests set or clear them before each call. The remaining tests do not depend on the environment.
 */
#include "internal/provider/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/framework/model.h"
#include "internal/provider/secrets_data_source.h"
#include "internal/provider/testing/zelk_environment.h"

namespace zelk::provider {
namespace {

using framework::StringValue;

framework::Schema providerSchema() {
  zelkProvider p("test");
  framework::ProviderSchemaResponse resp;
  p.Schema({}, resp);
  return resp.schema;
}

// Typed with the provider's own schema, so the object has exactly the attributes that Configure
// decodes. Null and unknown values go in as such and are not turned into empty strings.
framework::Config providerConfig(const StringValue& endpoint, const StringValue& token) {
  return {framework::Value::object(providerSchema().objectType(),
                                   {{"endpoint", endpoint.toValue()}, {"token", token.toValue()}})
              .value()};
}

class ProviderConfigure : public testing::WithoutZelkEnvironment {};

// A case expects either a client or errors. The error count is compared in both situations, so a
// successful case leaves `errors` empty.
struct ConfigureCase {
  const char* name;
  StringValue endpoint;
  StringValue token;
  // nullopt means the variable is unset and "" that it is set but empty. The two are different
  // inputs with the same expected outcome.
  std::optional<std::string> envEndpoint;
  std::optional<std::string> envToken;
  // Expected client, or the expected error summaries in order.
  std::optional<std::pair<std::string, std::string>> client;
  std::vector<std::string> errors;
};

// Endpoint and token are resolved separately, but a client needs both: a known endpoint with an
// unknown token and no variable gives "Missing token" alone, and no client.
TEST_F(ProviderConfigure, ConfigurationAndEnvironment) {
  const auto known = StringValue::known;
  const StringValue null;
  const StringValue unknown = StringValue::unknown();
  // Only emptiness counts as missing. The token " \t" and the endpoint " not a url/ " are accepted
  // and kept byte for byte, neither trimmed nor parsed.
  const ConfigureCase cases[] = {
      {"configured values",
       known("https://cfg"),
       known("cfg-token"),
       std::nullopt,
       std::nullopt,
       std::pair{"https://cfg", "cfg-token"},
       {}},
      {"absent config, env set",
       null,
       null,
       "https://env",
       "env-token",
       std::pair{"https://env", "env-token"},
       {}},
      {"empty config does not override env",
       known(""),
       known(""),
       "https://env",
       "env-token",
       std::pair{"https://env", "env-token"},
       {}},
      {"config wins over env",
       known("https://cfg"),
       known("cfg-token"),
       "https://env",
       "env-token",
       std::pair{"https://cfg", "cfg-token"},
       {}},
      {"unknown config, env set",
       unknown,
       unknown,
       "https://env",
       "env-token",
       std::pair{"https://env", "env-token"},
       {}},
      {"unknown token, env unset",
       known("https://cfg"),
       unknown,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Missing token"}},
      {"endpoint missing only",
       null,
       known("t"),
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Missing endpoint"}},
      {"env set but empty",
       null,
       null,
       "",
       "",
       std::nullopt,
       {"Missing endpoint", "Missing token"}},
      {"neither value",
       null,
       null,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Missing endpoint", "Missing token"}},
      {"empty config, env unset",
       known(""),
       known(""),
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Missing endpoint", "Missing token"}},
      {"values kept as given",
       known(" not a url/ "),
       known(" \t"),
       std::nullopt,
       std::nullopt,
       std::pair{" not a url/ ", " \t"},
       {}},
  };
  // Looked up by summary with at(), which throws for an unlisted key, so a new expected error
  // needs an entry here.
  const std::map<std::string, std::string> details = {
      {"Missing endpoint", "Set provider `endpoint` or the ZELK_ENDPOINT environment variable."},
      {"Missing token", "Set provider `token` or the ZELK_TOKEN environment variable."},
  };
  auto ctx = base::Context::background();
  for (const ConfigureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or cleared on every pass, so nothing carries over from the case
    // before.
    setEnv("ZELK_ENDPOINT", c.envEndpoint);
    setEnv("ZELK_TOKEN", c.envToken);
    auto p = New("test")();
    framework::ConfigureProviderRequest req{providerConfig(c.endpoint, c.token), "1.9.0", false};
    framework::ConfigureProviderResponse resp;
    p->Configure(*ctx, req, resp);

    // Must be fatal: the loop below indexes the diagnostics by the expected count.
    ASSERT_EQ(resp.diagnostics.size(), c.errors.size());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      const framework::Diagnostic& d = resp.diagnostics[i];
      EXPECT_EQ(d.severity, framework::Severity::Error);
      EXPECT_EQ(d.summary, c.errors[i]);
      EXPECT_EQ(d.detail, details.at(c.errors[i]));
      // The error concerns the provider as a whole and points at no single attribute.
      EXPECT_FALSE(d.path.has_value());
    }
    // Holds for successful cases too: the client goes to data sources only.
    EXPECT_TRUE(resp.resourceData.empty());
    auto client = resp.dataSourceData.as<zelkClient>();
    if (!c.client) {
      EXPECT_TRUE(resp.dataSourceData.empty());
      continue;
    }
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->endpoint, c.client->first);
    EXPECT_EQ(client->token, c.client->second);
    // Compares pointers, so this must be the very client the whole process shares, not an equal
    // one.
    EXPECT_EQ(client->http, httpclient::defaultClient());
    EXPECT_EQ(resp.dataSourceData.typeName(), "*zelkClient");
  }
}

// The same provider and the same request serve both calls, so a difference between the two clients
// can come only from the environment.
TEST_F(ProviderConfigure, ReadsEnvironmentAtEveryCall) {
  auto ctx = base::Context::background();
  auto p = New("test")();
  const framework::ConfigureProviderRequest req{providerConfig({}, {}), "", false};

  setenv("ZELK_ENDPOINT", "https://first", 1);
  setenv("ZELK_TOKEN", "first", 1);
  framework::ConfigureProviderResponse first;
  p->Configure(*ctx, req, first);

  setenv("ZELK_ENDPOINT", "https://second", 1);
  setenv("ZELK_TOKEN", "second", 1);
  framework::ConfigureProviderResponse second;
  p->Configure(*ctx, req, second);

  // The checks below dereference these pointers, so a missing client has to end the test here.
  ASSERT_NE(first.dataSourceData.as<zelkClient>(), nullptr);
  ASSERT_NE(second.dataSourceData.as<zelkClient>(), nullptr);
  EXPECT_EQ(first.dataSourceData.as<zelkClient>()->endpoint, "https://first");
  EXPECT_EQ(second.dataSourceData.as<zelkClient>()->endpoint, "https://second");
  EXPECT_EQ(second.dataSourceData.as<zelkClient>()->token, "second");
  // Each configuration makes its own client; all share the one HTTP client.
  EXPECT_NE(first.dataSourceData.as<zelkClient>(), second.dataSourceData.as<zelkClient>());
  EXPECT_EQ(first.dataSourceData.as<zelkClient>()->http,
            second.dataSourceData.as<zelkClient>()->http);
}

// Both variables are set, so resolving would have succeeded. An empty dataSourceData therefore
// shows that Configure gave up at the decoding error.
TEST_F(ProviderConfigure, DecodingErrorStopsBeforeResolving) {
  setenv("ZELK_ENDPOINT", "https://env", 1);
  setenv("ZELK_TOKEN", "env", 1);
  // A configuration object without the `token` attribute cannot be decoded.
  const framework::Config config{
      framework::Value::object(framework::Type::object({{"endpoint", framework::Type::string()}}),
                               {{"endpoint", framework::Value::string("https://cfg")}})
          .value()};
  auto ctx = base::Context::background();
  auto p = New("test")();
  framework::ConfigureProviderResponse resp;
  p->Configure(*ctx, {config, "", false}, resp);
  ASSERT_EQ(resp.diagnostics.size(), 1u);
  // The decoder's own wording is not pinned; it only must differ from the error for a token that
  // was read as null.
  EXPECT_NE(resp.diagnostics[0].summary, "Missing token");
  EXPECT_TRUE(resp.dataSourceData.empty());
}

TEST(Provider, MetadataAndFactory) {
  // The factory keeps the version, so calling it twice gives two separate providers that both
  // report "1.2.3".
  auto factory = New("1.2.3");
  auto a = factory();
  auto b = factory();
  EXPECT_NE(a.get(), b.get());
  framework::ProviderMetadataResponse meta;
  a->Metadata({}, meta);
  EXPECT_EQ(meta.typeName, "zelk");
  EXPECT_EQ(meta.version, "1.2.3");

  framework::ProviderMetadataResponse dev;
  New("dev")()->Metadata({}, dev);
  EXPECT_EQ(dev.version, "dev");

  // Instances are independent: changing one leaves the other as made.
  static_cast<zelkProvider&>(*a).version = "changed";
  framework::ProviderMetadataResponse other;
  b->Metadata({}, other);
  EXPECT_EQ(other.version, "1.2.3");
}

TEST(Provider, UserAgentCarriesTheVersion) {
  EXPECT_EQ(userAgent("0.3.0"), "terraform-provider-zelk/0.3.0");
  EXPECT_EQ(userAgent("dev"), "terraform-provider-zelk/dev");
}

TEST(Provider, Schema) {
  const framework::Schema schema = providerSchema();
  EXPECT_EQ(schema.version, 0);
  EXPECT_EQ(schema.markdownDescription, "Read secrets from a self-hosted zelk server.");
  // The text is set as Markdown only; the plain description is expected to stay empty, here and on
  // both attributes.
  EXPECT_EQ(schema.description, "");
  ASSERT_EQ(schema.attributes.size(), 2u);

  const framework::Attribute* endpoint = schema.attribute("endpoint");
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->type, framework::Type::string());
  EXPECT_TRUE(endpoint->optional);
  // Making the endpoint required would refuse configurations that leave it to the environment
  // variable.
  EXPECT_FALSE(endpoint->required || endpoint->computed || endpoint->sensitive);
  EXPECT_EQ(endpoint->markdownDescription,
            "Base URL of the zelk server. Falls back to the ZELK_ENDPOINT env var.");
  EXPECT_EQ(endpoint->description, "");

  const framework::Attribute* token = schema.attribute("token");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->type, framework::Type::string());
  // Terraform hides sensitive values in its plan output, so the token must keep this flag.
  EXPECT_TRUE(token->optional && token->sensitive);
  EXPECT_FALSE(token->required || token->computed);
  EXPECT_EQ(token->markdownDescription,
            "zelk service token. Falls back to the ZELK_TOKEN env var.");
  EXPECT_EQ(token->description, "");
}

TEST(Provider, DataSourcesAndResources) {
  auto p = New("test")();
  EXPECT_TRUE(p->Resources().empty());
  auto factories = p->DataSources();
  ASSERT_EQ(factories.size(), 1u);
  auto ds = factories[0]();
  // The factory returns the base type; the cast gives null if the object is of another class.
  ASSERT_NE(dynamic_cast<secretsDataSource*>(ds.get()), nullptr);
  framework::DataSourceMetadataResponse meta;
  // The provider's type name is passed in, and "zelk" must give "zelk_secrets", the name under
  // which the served tests look up the data source.
  ds->Metadata({"zelk"}, meta);
  EXPECT_EQ(meta.typeName, "zelk_secrets");
}

}  // namespace
}  // namespace zelk::provider
