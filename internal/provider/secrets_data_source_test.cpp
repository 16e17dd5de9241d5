/*
 * Checks the data source through its public calls and compares the whole resulting state, the
 * diagnostics and the query or URL asked for. The blocking cases go through `read`, which
 * configures a fresh data source from `clientData` and reads against a test HTTP server. The
 * StartRead case swaps that server for `heldClient`, so the test decides when and with what result
 * an exchange ends. State starts out equal to the configuration, which turns "left untouched" into
 * a plain equality check.
 */
#include "internal/provider/secrets_data_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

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

// Takes the schema from a data source that was never configured, so Schema must not depend on
// `client`.
framework::Schema dataSourceSchema() {
  secretsDataSource ds;
  framework::DataSourceSchemaResponse resp;
  ds.Schema({}, resp);
  return resp.schema;
}

// A configuration as the server passes it: `values` null.
Value configValue(const StringValue& project, const StringValue& environment,
                  const StringValue& folder) {
  // The object type comes from the schema itself, so a changed attribute has to be changed here
  // too.
  return Value::object(dataSourceSchema().objectType(),
                       {{"project", project.toValue()},
                        {"environment", environment.toValue()},
                        {"folder", folder.toValue()},
                        {"values", StringMapValue::null().toValue().value()}})
      .value();
}

// `endpoint` is used exactly as given, which lets a test pass one without a scheme. The second
// argument of `of` is the type name that a refusing Configure prints after "got".
framework::ProviderData clientData(const std::string& endpoint) {
  return framework::ProviderData::of<zelkClient>(
      std::make_shared<const zelkClient>(zelkClient{endpoint, "tok", httpclient::defaultClient()}),
      "*zelkClient");
}

// What a read left behind: the raw state, to be compared with the configuration, and the
// diagnostics of Read alone, since those of Configure are checked inside `read`.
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
  // Holds for empty provider data as well: a missing client is no error in Configure and is
  // reported by Read.
  EXPECT_TRUE(configured.diagnostics.empty());
  auto ctx = base::Context::background();
  framework::ReadDataSourceResponse resp;
  // Without this copy a failed read could not be told from one that cleared the state.
  resp.state.raw = config;
  ds->Read(*ctx, {{config}}, resp);
  return {resp.state.raw, resp.diagnostics};
}

// The type name is the provider's name with "_secrets" added, and a second call with the same
// response replaces the first name.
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
  // The equal count rules out attributes missing from the table. The loop looks each one up by
  // name, so the order in the schema is not fixed by this test.
  ASSERT_EQ(schema.attributes.size(), std::size(want));
  for (const auto& w : want) {
    const framework::Attribute* a = schema.attribute(w.name);
    // Stops the test here, because the checks below dereference `a`.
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

// Runs three Configure calls, the last two on one object, so that the refused one has an earlier
// client it could wrongly replace.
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
  // Compares pointers, not contents: the data source shares the provider's client object and makes
  // no copy.
  EXPECT_EQ(ds.client, data.as<zelkClient>());

  // Data of another type is refused by name and leaves the client as it was.
  framework::DataSourceConfigureResponse foreign;
  ds.Configure({framework::ProviderData::of<std::string>(std::make_shared<const std::string>("x"),
                                                         "*http.Client")},
               foreign);
  // Asserted rather than expected, since the lines below index the first diagnostic.
  ASSERT_EQ(foreign.diagnostics.size(), 1u);
  EXPECT_EQ(foreign.diagnostics[0].severity, framework::Severity::Error);
  EXPECT_EQ(foreign.diagnostics[0].summary, "Unexpected provider data");
  EXPECT_EQ(foreign.diagnostics[0].detail, "expected *zelkClient, got *http.Client");
  EXPECT_FALSE(foreign.diagnostics[0].path.has_value());
  EXPECT_EQ(ds.client, data.as<zelkClient>());
}

// Empty provider data passes Configure, so the single error must come from Read, which finds no
// client and sends nothing.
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
  // The handler holds `body` by reference, so one server serves the whole table. Each case must
  // set `body` before it calls `read`.
  TestServer server([&body](const RecordedRequest&) { return Reply::text(200, body); });
  ASSERT_TRUE(server.started()) << server.error();
  const framework::ProviderData data = clientData(server.url());

  // Keys in `rawQuery` are in sorted order, and "/" is escaped as %2F. A null and an empty folder
  // both drop the parameter, yet the state keeps them apart. An empty "secrets" object gives an
  // empty map, while an absent or null one gives a null map.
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
    // The server keeps the requests of earlier cases, so the last one belongs to this read.
    EXPECT_EQ(server.requests().back().rawQuery, c.rawQuery);

    // Only `values` may differ from the configuration: project, environment and folder have to
    // come back as they were given.
    const Value want =
        Value::object(dataSourceSchema().objectType(), {{"project", Value::string("shop")},
                                                        {"environment", Value::string("prod")},
                                                        {"folder", c.folder.toValue()},
                                                        {"values", c.values.toValue().value()}})
            .value();
    EXPECT_EQ(out.state, want);
  }
}

// Covers an error status, a secret that is not a string, and text after the JSON document. Each
// must give exactly one error and no partial state, even though the last body begins with a usable
// "secrets" object.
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

// A client whose exchanges end when the test says so, on a thread of the
// test's.
class heldClient : public httpclient::Client {
 public:
  // Returns at once and only queues the completion, so nothing ends until the test calls
  // `complete`.
  void start(std::shared_ptr<const base::Context>, httpclient::Request request,
             httpclient::Completion done) override {
    requests.push_back(std::move(request));
    held.push_back(std::move(done));
  }
  // Ends the oldest held exchange with `result` on another thread.
  void complete(base::Result<httpclient::Response> result) {
    // The completion is taken out of the queue before it runs, so the queue no longer holds it if
    // it starts another exchange. At least one exchange must be held, as `front` on an empty
    // vector is undefined.
    httpclient::Completion done = std::move(held.front());
    held.erase(held.begin());
    // The join makes the call synchronous: once `complete` returns, the test can read what the
    // completion wrote without a lock. It also keeps the captured references alive long enough.
    std::thread([&] { done(std::move(result)); }).join();
  }

  // Not emptied by `complete`, which removes from `held` only; the test clears it between cases.
  std::vector<httpclient::Request> requests;
  std::vector<httpclient::Completion> held;
};

// Drives the three ways an exchange can end (a usable answer, a failed send, an error status) and
// checks that the callback runs once, and only after the exchange has ended.
TEST(SecretsDataSource, StartReadEndsInTheExchangeCompletion) {
  auto http = std::make_shared<heldClient>();
  const framework::ProviderData data = framework::ProviderData::of<zelkClient>(
      std::make_shared<const zelkClient>(zelkClient{"http://zelk", "s3cr3t", http}), "*zelkClient");
  const Value config = configValue(StringValue::known("shop"), StringValue::known("prod"),
                                   StringValue::known("/db"));
  // Kept outside the table and typed as a Result, ready to be copied into the first case.
  const base::Result<httpclient::Response> ok =
      httpclient::Response{200, {}, R"({"secrets":{"A":"1"}})"};
  const struct {
    const char* name;
    base::Result<httpclient::Response> result;
    const char* summary;  // nullptr for success
    std::string detail;
  } cases[] = {
      {"answer", ok, nullptr, ""},
      {"send failure", base::Error{"Get \"http://zelk/api/resolve\": context canceled"},
       "zelk request failed", "Get \"http://zelk/api/resolve\": context canceled"},
      {"server error", httpclient::Response{503, {}, "busy"}, "zelk returned an error",
       "HTTP 503: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    framework::ReadDataSourceResponse ended;
    framework::ReadDataSourceResponse initial;
    initial.state.raw = config;
    {
      // The inner scope destroys the data source while the exchange is still held, so a completion
      // that used the object would touch freed memory.
      auto ds = NewSecretsDataSource();
      framework::DataSourceConfigureResponse configured;
      ds->Configure({data}, configured);
      ds->StartRead(
          base::Context::background(), {{config}}, initial,
          framework::ReadDataSourceDone(initial, [&](framework::ReadDataSourceResponse r) {
            ++calls;
            ended = std::move(r);
          }));
    }  // the completion needs nothing of the data source
    // StartRead must not end the read itself; the callback is due only after `complete`.
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(http->requests.size(), 1u);
    EXPECT_EQ(http->requests[0].url, "http://zelk/api/resolve?env=prod&folder=%2Fdb&project=shop");
    // Leaves the list empty, so the next case again finds exactly one request.
    http->requests.clear();
    http->complete(c.result);
    EXPECT_EQ(calls, 1);
    if (c.summary == nullptr) {
      EXPECT_TRUE(ended.diagnostics.empty());
      EXPECT_EQ(*ended.state.raw.attribute("values"),
                Value::map(framework::Type::string(), {{"A", Value::string("1")}}).value());
    } else {
      ASSERT_EQ(ended.diagnostics.size(), 1u);
      EXPECT_EQ(ended.diagnostics[0].summary, c.summary);
      EXPECT_EQ(ended.diagnostics[0].detail, c.detail);
      // The callback still receives a full response on failure, with the state it started from.
      EXPECT_EQ(ended.state.raw, config);
    }
  }
}

// An unknown project and an empty environment are both sent as empty parameters, while an unknown
// folder is left out like a null one.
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
  // Although sent as empty, the project stays unknown in the state: the value is carried over from
  // the configuration and not from the query.
  EXPECT_TRUE(project->isUnknown());
}

}  // namespace
}  // namespace zelk::provider
