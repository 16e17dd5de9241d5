#include "internal/provider/secrets_data_source.h"

#include <gtest/gtest.h>

#include "internal/framework/model.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::provider {
namespace {

using framework::StringMapValue;
using framework::StringValue;
using framework::Value;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

framework::Schema dataSourceSchema() {
  secretsDataSource ds;
  framework::DataSourceSchemaResponse resp;
  ds.Schema({}, resp);
  return resp.schema;
}

// A configuration as the server passes it: `values` null.
Value configValue(const StringValue& project, const StringValue& environment,
                  const StringValue& folder) {
  return Value::object(dataSourceSchema().objectType(),
                       {{"project", project.toValue()},
                        {"environment", environment.toValue()},
                        {"folder", folder.toValue()},
                        {"values", StringMapValue::null().toValue()}});
}

framework::ProviderData clientData(const std::string& endpoint) {
  return framework::ProviderData::of<zelkClient>(
      std::make_shared<const zelkClient>(zelkClient{endpoint, "tok", httpclient::defaultClient()}),
      "*zelkClient");
}

struct ReadOutcome {
  Value state;
  framework::Diagnostics diags;
};

// Runs Configure then Read as the server does; the state starts as a copy of
// the configuration.
ReadOutcome read(const framework::ProviderData& data, const Value& config) {
  auto ds = NewSecretsDataSource();
  framework::DataSourceConfigureResponse configured;
  ds->Configure({data}, configured);
  EXPECT_TRUE(configured.diagnostics.empty());
  auto ctx = base::Context::background();
  framework::ReadDataSourceResponse resp;
  resp.state.raw = config;
  ds->Read(*ctx, {{config}}, resp);
  return {resp.state.raw, resp.diagnostics};
}

TEST(SecretsDataSource, MetadataAndSchema) {
  secretsDataSource ds;
  framework::DataSourceMetadataResponse meta;
  ds.Metadata({"zelk"}, meta);
  EXPECT_EQ(meta.typeName, "zelk_secrets");
  ds.Metadata({"other"}, meta);
  EXPECT_EQ(meta.typeName, "other_secrets");

  const framework::Schema schema = dataSourceSchema();
  EXPECT_EQ(schema.version, 0);
  EXPECT_EQ(schema.markdownDescription,
            "Resolves the secrets for a zelk project/environment/folder into a map.");
  EXPECT_EQ(schema.description, "");
  const struct {
    const char* name;
    framework::Type type;
    bool required, optional, computed, sensitive;
    const char* markdown;
  } want[] = {
      {"environment", framework::Type::string(), true, false, false, false,
       "Environment slug (e.g. prod)."},
      {"folder", framework::Type::string(), false, true, false, false,
       "Optional folder path (e.g. /database). Defaults to the root."},
      {"project", framework::Type::string(), true, false, false, false, "Project slug."},
      {"values", framework::Type::map(framework::Type::string()), false, false, true, true,
       "Resolved secret key/value pairs."},
  };
  ASSERT_EQ(schema.attributes.size(), std::size(want));
  for (const auto& w : want) {
    const framework::Attribute* a = schema.attribute(w.name);
    ASSERT_NE(a, nullptr) << w.name;
    EXPECT_EQ(a->type, w.type) << w.name;
    EXPECT_EQ(a->required, w.required) << w.name;
    EXPECT_EQ(a->optional, w.optional) << w.name;
    EXPECT_EQ(a->computed, w.computed) << w.name;
    EXPECT_EQ(a->sensitive, w.sensitive) << w.name;
    EXPECT_EQ(a->markdownDescription, w.markdown) << w.name;
    EXPECT_EQ(a->description, "") << w.name;
  }
}

TEST(SecretsDataSource, Configure) {
  secretsDataSource ds;
  framework::DataSourceConfigureResponse nothing;
  ds.Configure({}, nothing);
  EXPECT_TRUE(nothing.diagnostics.empty());
  EXPECT_EQ(ds.client, nullptr);

  const framework::ProviderData data = clientData("http://zelk");
  framework::DataSourceConfigureResponse configured;
  ds.Configure({data}, configured);
  EXPECT_TRUE(configured.diagnostics.empty());
  EXPECT_EQ(ds.client, data.as<zelkClient>());

  // Data of another type is refused by name and leaves the client as it was.
  framework::DataSourceConfigureResponse foreign;
  ds.Configure({framework::ProviderData::of<std::string>(std::make_shared<const std::string>("x"),
                                                         "*http.Client")},
               foreign);
  ASSERT_EQ(foreign.diagnostics.size(), 1u);
  EXPECT_EQ(foreign.diagnostics[0].severity, framework::Severity::Error);
  EXPECT_EQ(foreign.diagnostics[0].summary, "Unexpected provider data");
  EXPECT_EQ(foreign.diagnostics[0].detail, "expected *zelkClient, got *http.Client");
  EXPECT_FALSE(foreign.diagnostics[0].path.has_value());
  EXPECT_EQ(ds.client, data.as<zelkClient>());
}

TEST(SecretsDataSource, ReadWithoutClientReportsAndLeavesState) {
  const Value config =
      configValue(StringValue::known("shop"), StringValue::known("prod"), StringValue());
  const ReadOutcome out = read({}, config);
  ASSERT_EQ(out.diags.size(), 1u);
  EXPECT_EQ(out.diags[0].severity, framework::Severity::Error);
  EXPECT_EQ(out.diags[0].summary, "Unconfigured zelk client");
  EXPECT_EQ(out.state, config);
}

TEST(SecretsDataSource, ReadSetsStateFromAnswer) {
  std::string body;
  TestServer server([&body](const RecordedRequest&) { return Reply::text(200, body); });
  ASSERT_TRUE(server.started()) << server.error();
  const framework::ProviderData data = clientData(server.url());

  const struct {
    const char* name;
    StringValue folder;
    std::string body;
    StringMapValue values;
    std::string rawQuery;
  } cases[] = {
      {"pairs, null folder stays null", StringValue(), R"({"secrets":{"A":"1","EMPTY":""}})",
       StringMapValue::known({{"A", "1"}, {"EMPTY", ""}}), "env=prod&project=shop"},
      {"empty folder stays empty", StringValue::known(""), R"({"secrets":{}})",
       StringMapValue::known({}), "env=prod&project=shop"},
      {"folder echoed", StringValue::known("/database"), R"({"secrets":{"B":"2"}})",
       StringMapValue::known({{"B", "2"}}), "env=prod&folder=%2Fdatabase&project=shop"},
      {"no secrets member gives null", StringValue(), R"({"other":1})", StringMapValue::null(),
       "env=prod&project=shop"},
      {"secrets null gives null", StringValue(), R"({"secrets":null})", StringMapValue::null(),
       "env=prod&project=shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body = c.body;
    const Value config =
        configValue(StringValue::known("shop"), StringValue::known("prod"), c.folder);
    const ReadOutcome out = read(data, config);
    ASSERT_TRUE(out.diags.empty()) << out.diags[0].summary << ": " << out.diags[0].detail;
    EXPECT_EQ(server.requests().back().rawQuery, c.rawQuery);

    const Value want =
        Value::object(dataSourceSchema().objectType(), {{"project", Value::string("shop")},
                                                        {"environment", Value::string("prod")},
                                                        {"folder", c.folder.toValue()},
                                                        {"values", c.values.toValue()}});
    EXPECT_EQ(out.state, want);
  }
}

TEST(SecretsDataSource, FailedReadLeavesStateUntouched) {
  Reply reply;
  TestServer server([&reply](const RecordedRequest&) { return reply; });
  ASSERT_TRUE(server.started()) << server.error();
  const framework::ProviderData data = clientData(server.url());
  const Value config = configValue(StringValue::known("shop"), StringValue::known("prod"),
                                   StringValue::known("/db"));
  const struct {
    Reply reply;
    const char* summary;
  } cases[] = {
      {Reply::text(500, "boom"), "zelk returned an error"},
      {Reply::text(200, R"({"secrets":{"A":1}})"), "invalid response"},
      {Reply::text(200, R"({"secrets":{"A":"1"}} trailing)"), "invalid response"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    const ReadOutcome out = read(data, config);
    ASSERT_EQ(out.diags.size(), 1u) << c.summary;
    EXPECT_EQ(out.diags[0].summary, c.summary);
    EXPECT_EQ(out.state, config) << c.summary;
  }

  const ReadOutcome refused = read(clientData("127.0.0.1:1"), config);
  ASSERT_EQ(refused.diags.size(), 1u);
  EXPECT_EQ(refused.diags[0].summary, "request build failed");
  EXPECT_EQ(refused.state, config);
}

TEST(SecretsDataSource, UnknownInputsReadAsEmpty) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, R"({"secrets":{}})"); });
  ASSERT_TRUE(server.started()) << server.error();
  const Value config =
      configValue(StringValue::unknown(), StringValue::known(""), StringValue::unknown());
  const ReadOutcome out = read(clientData(server.url()), config);
  ASSERT_TRUE(out.diags.empty());
  EXPECT_EQ(server.requests().back().rawQuery, "env=&project=");
  const Value* project = out.state.attribute("project");
  ASSERT_NE(project, nullptr);
  EXPECT_TRUE(project->isUnknown());
}

}  // namespace
}  // namespace zelk::provider
