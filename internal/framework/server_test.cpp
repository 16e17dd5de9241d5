/*
 * Drives ProviderServer directly, without a wire protocol, against a fake provider and data source
 * whose behaviour is picked by strings in the configuration. The endpoint string decides how the
 * provider's Configure ends and which testClient gets stored; the project string decides how a
 * read ends. Each validation or read that gets far enough makes a fresh thingsDataSource, which
 * receives the stored client and logs its steps in a shared Journal. Tests then compare the
 * diagnostics, the state and the logged order of events. The Journal is reached through raw
 * pointers, so it has to outlive the server and any data source still held by a worker thread.
 */
#include "internal/framework/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/base/result.h"
#include "internal/framework/testing/read_blocking.h"

namespace zelk::framework {
namespace {

// An attribute with flags given as letters: R required, O optional,
// C computed, S sensitive.
Attribute attr(const char* name, const char* flags, Type type = Type::string()) {
  Attribute a;
  a.name = name;
  a.type = std::move(type);
  // Letters combine, so "CS" gives a computed, sensitive attribute. An empty string leaves all
  // four flags false, which badProvider uses to get an attribute with no definition.
  const std::string f = flags;
  a.required = f.find('R') != std::string::npos;
  a.optional = f.find('O') != std::string::npos;
  a.computed = f.find('C') != std::string::npos;
  a.sensitive = f.find('S') != std::string::npos;
  return a;
}

// What the test data sources saw, shared by every instance of one server.
struct Journal {
  // Guards events and deferred, since reads may log from worker threads while the test thread
  // looks on.
  std::mutex mutex;
  std::vector<std::string> events;  // "new", "configure:<client id or ->", "read"
  // Counted by testProvider's factory only. It is 1 once the server is built, because the schema
  // is taken from one instance, so tests expect 1 when a call must not make a data source.
  std::atomic<int> factoryCalls{0};
  // Atomic because the last owner of a data source may let go of it on a worker thread while the
  // test polls this count.
  std::atomic<int> live{0};  // data sources not yet destroyed
  std::vector<std::string> metadataProviderNames;
  std::vector<std::function<void()>> deferred;  // steps that end reads, run by the test

  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  // Hands over the events and leaves the list empty, so each check covers only what happened since
  // the previous take.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }
  void defer(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(mutex);
    deferred.push_back(std::move(step));
  }
  // Runs the deferred steps on a thread of its own; returns that thread's id.
  std::thread::id runDeferred() {
    std::vector<std::function<void()>> steps;
    {
      // The steps are moved out under the lock but run without it. They call add, which takes the
      // same mutex, so holding it across the join would deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      steps.swap(deferred);
    }
    std::thread runner([steps = std::move(steps)]() mutable {
      for (auto& step : steps) step();
      // Destroys the closures, and with them the copies of `done` that keep data sources alive,
      // before the join returns. Tests check right afterwards that live is 0.
      steps.clear();
    });
    // Read before the join, because a joined thread reports the default id, which belongs to no
    // thread.
    const std::thread::id id = runner.get_id();
    runner.join();
    return id;
  }
};

// The provider data handed from testProvider's Configure to the data sources. Its id is the
// endpoint, so the id seen by a data source tells which configure call supplied it.
struct testClient {
  std::string id;
  // Set for the endpoint "refuse": the provider's own Configure succeeds, and the error comes only
  // when a data source is given this client.
  bool failDataSourceConfigure = false;
};

struct thingsModel {
  StringValue Project;
  StringValue Environment;
  StringValue Folder;
  StringMapValue Values;
  // The table is a function-local static, built once on first use; the language makes that
  // initialization thread-safe, which matters because reads run concurrently.
  static const ModelBinding<thingsModel>& binding() {
    static const ModelBinding<thingsModel> b{{"project", &thingsModel::Project},
                                             {"environment", &thingsModel::Environment},
                                             {"folder", &thingsModel::Folder},
                                             {"values", &thingsModel::Values}};
    return b;
  }
};

// The project string picks the outcome of a read: "throw" throws, "fail" reports an error, "block"
// waits for cancellation, and names starting with "later" end on another thread. Other names
// succeed if a client was configured. Construction and destruction keep journal_->live in step
// with the number of instances.
class thingsDataSource : public DataSource {
 public:
  explicit thingsDataSource(Journal* journal) : journal_(journal) {
    ++journal_->live;
    journal_->add("new");
  }
  ~thingsDataSource() override { --journal_->live; }

  void Metadata(const DataSourceMetadataRequest& req, DataSourceMetadataResponse& resp) override {
    // Recorded so that a test can check that Metadata ran once and was given the provider's type
    // name. The name "test" yields the type "test_things".
    journal_->metadataProviderNames.push_back(req.providerTypeName);
    resp.typeName = req.providerTypeName + "_things";
  }
  void Schema(const DataSourceSchemaRequest&, DataSourceSchemaResponse& resp) override {
    resp.schema.markdownDescription = "Things.";
    // Deliberately unsorted; the server publishes them by name.
    resp.schema.attributes = {
        attr("values", "CS", Type::map(Type::string())),
        attr("project", "R"),
        attr("folder", "O"),
        attr("environment", "R"),
    };
  }
  void Configure(const DataSourceConfigureRequest& req,
                 DataSourceConfigureResponse& resp) override {
    // Empty provider data is not an error here: it is what a data source gets before a successful
    // configure. client_ stays null, so validation still works and only a read that needs the
    // client fails.
    if (req.providerData.empty()) {
      journal_->add("configure:-");
      return;
    }
    client_ = req.providerData.as<testClient>();
    // A null client after non-empty data is logged as "configure:?", so it can be told apart from
    // no data at all, "configure:-".
    journal_->add("configure:" + (client_ ? client_->id : "?"));
    if (client_ && client_->failDataSourceConfigure)
      resp.diagnostics.addError("Unexpected provider data", "refused");
  }
  void Read(const base::Context& ctx, const ReadDataSourceRequest& req,
            ReadDataSourceResponse& resp) override {
    // Logged before any outcome is chosen, so a missing "read" event means that Read was not
    // entered.
    journal_->add("read");
    thingsModel model;
    resp.diagnostics.append(req.config.get(model));
    if (resp.diagnostics.HasError()) return;
    const std::string& project = model.Project.text();
    // The exception text is a marker: tests search the diagnostics for "secret-ish" to check that
    // it does not reach the client.
    if (project == "throw") throw std::runtime_error("secret-ish text");
    if (project == "fail") {
      resp.diagnostics.addError("request failed", "boom");
      return;
    }
    if (project == "block") {
      std::promise<void> cancelled;
      // Blocks until the context is cancelled, with no timeout, so a test using "block" must
      // cancel it. The registration is declared after the promise that its callback refers to, so
      // it is destroyed first.
      auto reg = ctx.onCancel([&] { cancelled.set_value(); });
      cancelled.get_future().wait();
      resp.diagnostics.addError("request failed", base::Context::kCancelledText);
      return;
    }
    // Checked after the special project names, so those outcomes do not depend on a client. With
    // an ordinary project, this is how a failed provider configure shows up in a read.
    if (!client_) {
      resp.diagnostics.addError("Unconfigured client", "no client");
      return;
    }
    // Puts the client's id into the computed attribute: after configure("A") the state holds
    // values = {"client": "A"}, which proves which client the read used.
    model.Values = StringMapValue::known({{"client", client_->id}});
    resp.diagnostics.append(resp.state.set(model));
  }
  // Projects starting with "later" end on the thread that runs the journal's
  // deferred steps; the rest read at once.
  void StartRead(std::shared_ptr<const base::Context> ctx, ReadDataSourceRequest req,
                 ReadDataSourceResponse resp, ReadDataSourceDone done) override {
    thingsModel model;
    resp.diagnostics.append(req.config.get(model));
    // A copy, not a reference, because the deferred step captures it and runs after this
    // function's model is gone.
    const std::string project = model.Project.text();
    // A prefix test: rfind with position 0 gives 0 for "later-throw" and npos for "p". Names
    // without the prefix go to the base class, which runs the blocking Read.
    if (project.rfind("later", 0) != 0) {
      return DataSource::StartRead(std::move(ctx), std::move(req), std::move(resp),
                                   std::move(done));
    }
    journal_->add("start");
    // The step captures copies of the context, request, response and `done`, since it runs after
    // StartRead has returned. The guard turns an exception thrown inside the step into the end of
    // the read, which "later-throw" exercises; without it the exception would leave the runner
    // thread and terminate the program.
    journal_->defer(done.guard([this, project, ctx, req, resp, done]() mutable {
      if (project == "later-throw") throw std::runtime_error("secret-ish text");
      Read(*ctx, req, resp);  // `this` is kept alive by `done`
      done(std::move(resp));
    }));
    // Throws when the step is already queued, so two things now try to end the same read: this
    // exception and the step run later. ReadEndsExactlyOnceOnEveryPath expects a single call of
    // `done`, carrying the exception's diagnostic.
    if (project == "later-start-throw") throw std::runtime_error("secret-ish text");
  }

 private:
  Journal* journal_;
  // Shared ownership keeps this client alive for the data source even if a later configure
  // replaces the stored one during the read.
  std::shared_ptr<const testClient> client_;
};

// Binds the endpoint alone, although the schema also has a token; the provider never looks at the
// token.
struct providerModel {
  StringValue Endpoint;
  static const ModelBinding<providerModel>& binding() {
    static const ModelBinding<providerModel> b{{"endpoint", &providerModel::Endpoint}};
    return b;
  }
};

// The endpoint picks the outcome of Configure: null or empty gives an error, "throw" throws,
// "refuse" stores a client that data sources reject, and other text becomes the id of the stored
// client.
class testProvider : public Provider {
 public:
  explicit testProvider(Journal* journal) : journal_(journal) {}

  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.typeName = "test";
    resp.version = "1.2.3";
  }
  void Schema(const ProviderSchemaRequest&, ProviderSchemaResponse& resp) override {
    // Listed out of name order, so that the sorting of the published schema can be seen in a test.
    resp.schema.attributes = {attr("token", "OS"), attr("endpoint", "O")};
  }
  void Configure(const base::Context&, const ConfigureProviderRequest& req,
                 ConfigureProviderResponse& resp) override {
    // Stored before anything can fail, so it shows the version of the latest call even when that
    // call ends in an error.
    lastTerraformVersion = req.terraformVersion;
    providerModel model;
    resp.diagnostics.append(req.config.get(model));
    if (resp.diagnostics.HasError()) return;
    const std::string& endpoint = model.Endpoint.text();
    // A null endpoint has empty text too, so this branch covers both a missing and an empty value.
    if (endpoint.empty()) {
      resp.diagnostics.addError("Missing endpoint", "Set it.");
      // Data handed back with an error must not be stored.
      resp.dataSourceData = ProviderData::of<testClient>(
          std::make_shared<const testClient>(testClient{"from-failed-call"}), "*testClient");
      return;
    }
    if (endpoint == "throw") throw std::runtime_error("no");
    resp.dataSourceData = ProviderData::of<testClient>(
        std::make_shared<const testClient>(testClient{endpoint, endpoint == "refuse"}),
        "*testClient");
  }
  std::vector<DataSourceFactory> DataSources() override {
    // A local copy of the pointer lets the factory capture the journal itself instead of `this`.
    Journal* journal = journal_;
    return {[journal] {
      ++journal->factoryCalls;
      return std::make_unique<thingsDataSource>(journal);
    }};
  }
  std::vector<ResourceFactory> Resources() override { return {}; }

  std::string lastTerraformVersion;

 private:
  Journal* journal_;
};

// Names and types must match thingsDataSource's schema. The decoders below ignore the type the
// server asks for, so a mismatch would turn each decode into a conversion failure.
const Type kThingsType = Type::object({{"environment", Type::string()},
                                       {"folder", Type::string()},
                                       {"project", Type::string()},
                                       {"values", Type::map(Type::string())}});
// Has to match testProvider's schema for the same reason.
const Type kProviderType = Type::object({{"endpoint", Type::string()}, {"token", Type::string()}});

Value str(const char* s) { return Value::string(s); }
Value nullStr() { return Value::null(Type::string()); }
Value unknownStr() { return Value::unknown(Type::string()); }

// The values argument defaults to null because the attribute is computed only: a configuration
// that sets it is rejected as read-only.
Value things(Value project, Value environment, Value folder = nullStr(),
             Value values = Value::null(Type::map(Type::string()))) {
  return Value::object(kThingsType, {{"project", std::move(project)},
                                     {"environment", std::move(environment)},
                                     {"folder", std::move(folder)},
                                     {"values", std::move(values)}})
      .value();
}

Value providerConfig(Value endpoint) {
  return Value::object(kProviderType, {{"endpoint", std::move(endpoint)}, {"token", nullStr()}})
      .value();
}

// Ignores the requested type and returns a copy of the captured value on each call, so a test can
// decode again to learn what the server was given.
ConfigDecoder returning(Value value) {
  return [value](const Type&) -> base::Result<Value> { return value; };
}

ConfigDecoder failing(std::string message) {
  return [message](const Type&) -> base::Result<Value> { return base::Error{message}; };
}

// Ends where the decoder's own message begins; tests append that message, for example "unexpected
// EOF".
const char* const kConvertDetail =
    "An unexpected error was encountered when converting the configuration from the protocol "
    "type. This is always an issue in the provider framework used to implement the provider "
    "and should be reported to the provider developers.\n\n"
    "Please report this to the provider developer:\n\n"
    "Unable to unmarshal DynamicValue: ";
// Follows the attribute name, which the validation test puts in front of it.
const char* const kRequiredDetailTail =
    " attribute as the provider has marked it as required.\n\n"
    "Refer to the provider documentation or contact the provider developers for additional "
    "information about configurable attributes that are required.";
const char* const kReadOnlyDetail =
    "Cannot set value for this attribute as the provider has marked it as read-only. Remove the "
    "configuration line setting the value.\n\n"
    "Refer to the provider documentation or contact the provider developers for additional "
    "information about configurable and read-only attributes that are supported.";

// Each test gets its own journal and a server already built, but not yet configured.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    auto provider = std::make_unique<testProvider>(&journal_);
    // Taken before ownership moves to the server; the pointer stays valid for as long as server_
    // lives.
    provider_ = provider.get();
    server_ = std::make_unique<ProviderServer>(std::move(provider));
    // Drops the "new" event of the instance made for the schema, so tests start from an empty
    // list. The factoryCalls count is not reset and stays at 1.
    journal_.take();
  }
  // A blocking Read runs on a worker, which lets go of its data source just
  // after the read has ended: the journal must outlive that.
  ~ServerTest() override {
    // Waits at most 500 times 10 ms, about 5 seconds, so a leaked data source cannot hang the test
    // run.
    for (int i = 0; i < 500 && journal_.live.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Diagnostics configure(Value endpoint) {
    return server_->configureProvider(*base::Context::background(),
                                      returning(providerConfig(endpoint)), "1.15.0", false);
  }
  ProviderServer::ReadResult read(Value config) {
    return testing::readDataSourceBlocking(*server_, *base::Context::background(), "test_things",
                                           returning(config));
  }

  // Declared before server_ and therefore destroyed after it, since the provider and its data
  // sources hold raw pointers to the journal.
  Journal journal_;
  testProvider* provider_ = nullptr;
  std::unique_ptr<ProviderServer> server_;
};

TEST_F(ServerTest, BuildsSchemasOnceAtStart) {
  EXPECT_EQ(server_->providerTypeName(), "test");
  const auto& schemas = server_->schemas();
  EXPECT_TRUE(schemas.diagnostics.empty());
  ASSERT_EQ(schemas.provider.attributes.size(), 2u);
  // The provider lists token first, so finding endpoint here shows that the attributes were
  // sorted.
  EXPECT_EQ(schemas.provider.attributes[0].name, "endpoint");
  EXPECT_EQ(schemas.provider.attributes[1].name, "token");
  ASSERT_EQ(schemas.dataSources.count("test_things"), 1u);
  std::vector<std::string> names;
  for (const Attribute& a : schemas.dataSources.at("test_things").attributes)
    names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"environment", "folder", "project", "values"}));
  EXPECT_TRUE(schemas.resources.empty());
  EXPECT_EQ(journal_.factoryCalls.load(), 1);
  EXPECT_EQ(journal_.metadataProviderNames, std::vector<std::string>{"test"});
}

TEST_F(ServerTest, ValidationOfDataSourceConfig) {
  const AttributePath project = AttributePath::root("project");
  const AttributePath values = AttributePath::root("values");
  const std::string missingProject =
      std::string("Must set a configuration value for the project") + kRequiredDetailTail;
  const std::string missingEnvironment =
      std::string("Must set a configuration value for the environment") + kRequiredDetailTail;
  // Only null counts as not set. An unknown or empty string therefore satisfies a required
  // attribute, while an empty or unknown map in the read-only values is already an error. With
  // both required attributes null, the environment diagnostic comes before the project one, in
  // name order.
  const struct {
    const char* name;
    Value config;
    std::vector<Diagnostic> want;
  } cases[] = {
      {"all set", things(str("p"), str("e"), str("/f")), {}},
      {"optional absent", things(str("p"), str("e")), {}},
      {"required unknown passes", things(unknownStr(), unknownStr()), {}},
      {"empty string is set", things(str(""), str("")), {}},
      {"required null",
       things(nullStr(), str("e")),
       {{Severity::Error, "Missing Configuration for Required Attribute", missingProject,
         project}}},
      {"both required null, by name",
       things(nullStr(), nullStr()),
       {{Severity::Error, "Missing Configuration for Required Attribute", missingEnvironment,
         AttributePath::root("environment")},
        {Severity::Error, "Missing Configuration for Required Attribute", missingProject,
         project}}},
      {"read-only set",
       things(str("p"), str("e"), nullStr(), Value::map(Type::string(), {}).value()),
       {{Severity::Error, "Invalid Configuration for Read-Only Attribute", kReadOnlyDetail,
         values}}},
      {"read-only unknown",
       things(str("p"), str("e"), nullStr(), Value::unknown(Type::map(Type::string()))),
       {{Severity::Error, "Invalid Configuration for Read-Only Attribute", kReadOnlyDetail,
         values}}},
      {"null config", Value::null(kThingsType), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Diagnostics diags = server_->validateDataResourceConfig(
        *base::Context::background(), "test_things", returning(c.config));
    // Compares whole diagnostics, path included, and their order as well, so an extra or reordered
    // one fails the case.
    EXPECT_EQ(std::vector<Diagnostic>(diags.begin(), diags.end()), c.want);
  }
}

TEST_F(ServerTest, DecodeFailureGivesConversionDiagnostic) {
  const std::string want = std::string(kConvertDetail) + "unexpected EOF";
  // The same diagnostic is expected from all four entry points that decode a configuration. It
  // carries no path because no single attribute is at fault.
  const auto check = [&](const Diagnostics& diags) {
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].summary, "Unable to Convert Configuration");
    EXPECT_EQ(diags[0].detail, want);
    EXPECT_FALSE(diags[0].path.has_value());
  };
  check(server_->validateProviderConfig(failing("unexpected EOF")));
  check(server_->validateDataResourceConfig(*base::Context::background(), "test_things",
                                            failing("unexpected EOF")));
  check(server_->configureProvider(*base::Context::background(), failing("unexpected EOF"), "",
                                   false));
  const auto result = testing::readDataSourceBlocking(*server_, *base::Context::background(),
                                                      "test_things", failing("unexpected EOF"));
  check(result.diagnostics);
  EXPECT_FALSE(result.state.has_value());
  EXPECT_EQ(journal_.factoryCalls.load(), 1);  // no data source made for any of them

  // A decoder that throws, or returns a value of another type, is a decode failure too.
  const ConfigDecoder throwing = [](const Type&) -> base::Result<Value> {
    // This text must not show up: the server is expected to report "unexpected exception" in its
    // place.
    throw std::runtime_error("bad bytes");
  };
  EXPECT_EQ(server_->validateProviderConfig(throwing)[0].detail,
            std::string(kConvertDetail) + "unexpected exception");
  // Decoding succeeds here, but yields a string where the provider's object type is required.
  EXPECT_EQ(server_->validateProviderConfig(returning(str("x")))[0].summary,
            "Unable to Convert Configuration");
}

TEST_F(ServerTest, ValidateProviderConfig) {
  // A default Value stands for a request that carried no configuration at all.
  EXPECT_TRUE(server_->validateProviderConfig(returning(Value())).empty());
  EXPECT_TRUE(server_->validateProviderConfig(returning(providerConfig(unknownStr()))).empty());
  EXPECT_TRUE(server_->validateProviderConfig(returning(providerConfig(str("x")))).empty());
}

TEST_F(ServerTest, ProviderDataReplacedAfterEveryConfigure) {
  EXPECT_TRUE(server_
                  ->validateDataResourceConfig(*base::Context::background(), "test_things",
                                               returning(things(str("p"), str("e"))))
                  .empty());
  // Nothing was configured yet, so the data source is told so, and validation still passes.
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"new", "configure:-"}));

  EXPECT_TRUE(configure(str("A")).empty());
  EXPECT_EQ(provider_->lastTerraformVersion, "1.15.0");
  auto result = read(things(str("p"), str("e")));
  EXPECT_TRUE(result.diagnostics.empty());
  ASSERT_TRUE(result.state.has_value());
  // The id in the state traces the whole path: endpoint "A" to the stored client, to Configure, to
  // Read.
  EXPECT_EQ(*result.state->attribute("values"),
            Value::map(Type::string(), {{"client", str("A")}}).value());
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"new", "configure:A", "read"}));

  EXPECT_TRUE(configure(str("B")).empty());
  read(things(str("p"), str("e")));
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"new", "configure:B", "read"}));

  // A failed configure leaves nothing stored, not even what it handed back.
  const Diagnostics failed = configure(nullStr());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].summary, "Missing endpoint");
  result = read(things(str("p"), str("e")));
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"new", "configure:-", "read"}));
  ASSERT_EQ(result.diagnostics.size(), 1u);
  // Had the server kept the data returned along with the error, this read would have succeeded
  // with the id "from-failed-call".
  EXPECT_EQ(result.diagnostics[0].summary, "Unconfigured client");

  // So does a configure whose provider throws; the exception does not escape.
  EXPECT_TRUE(configure(str("C")).empty());
  // Client C was stored just before, so there is something for the throwing call to clear; the
  // "configure:-" event below shows that it is gone.
  const Diagnostics thrown = configure(str("throw"));
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].summary, "Unexpected Provider Error");
  server_->validateDataResourceConfig(*base::Context::background(), "test_things",
                                      returning(things(str("p"), str("e"))));
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"new", "configure:-"}));
}

TEST_F(ServerTest, NullProviderConfigArrivesAsAllNullObject) {
  const Diagnostics diags =
      server_->configureProvider(*base::Context::background(), returning(Value()), "", false);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary, "Missing endpoint");  // decoded fine, endpoint null
}

TEST_F(ServerTest, DataSourceConfigureErrorStopsValidationAndRead) {
  // The provider itself accepts this endpoint. The refusal comes from the data source's Configure.
  EXPECT_TRUE(configure(str("refuse")).empty());
  const Diagnostics diags = server_->validateDataResourceConfig(
      *base::Context::background(), "test_things", returning(things(nullStr(), nullStr())));
  ASSERT_EQ(diags.size(), 1u);  // no required-attribute errors after it
  EXPECT_EQ(diags[0].summary, "Unexpected provider data");

  const auto result = read(things(str("p"), str("e")));
  EXPECT_FALSE(result.state.has_value());
  ASSERT_EQ(result.diagnostics.size(), 1u);
  EXPECT_EQ(result.diagnostics[0].summary, "Unexpected provider data");
  // Validation and read each made their own instance, and no "read" event follows: the error
  // stopped both calls before that.
  EXPECT_EQ(journal_.take(),
            (std::vector<std::string>{"new", "configure:refuse", "new", "configure:refuse"}));
}

TEST_F(ServerTest, ReadStartsFromConfigCopyAndKeepsItOnError) {
  EXPECT_TRUE(configure(str("A")).empty());
  // The folder is an empty string rather than null, so the comparison below also fails if the two
  // are mixed up.
  const Value failConfig = things(str("fail"), str("e"), str(""));
  auto result = read(failConfig);
  ASSERT_TRUE(result.state.has_value());
  // The read failed before it set any state, so what comes back is the starting copy of the
  // configuration.
  EXPECT_EQ(*result.state, failConfig);
  ASSERT_EQ(result.diagnostics.size(), 1u);
  EXPECT_EQ(result.diagnostics[0].detail, "boom");

  const Value throwConfig = things(str("throw"), str("e"));
  result = read(throwConfig);
  ASSERT_TRUE(result.state.has_value());
  EXPECT_EQ(*result.state, throwConfig);
  ASSERT_EQ(result.diagnostics.size(), 1u);
  EXPECT_EQ(result.diagnostics[0].summary, "Unexpected Provider Error");
  EXPECT_EQ(result.diagnostics[0].detail.find("secret-ish"), std::string::npos);

  const Value okConfig = things(str("p"), str("e"), str(""));
  result = read(okConfig);
  ASSERT_TRUE(result.state.has_value());
  // The empty string has gone through the model and back and must not have turned into null on the
  // way.
  EXPECT_EQ(*result.state->attribute("folder"), str(""));
  EXPECT_EQ(*result.state->attribute("project"), str("p"));
}

// What the non-blocking read handed to `done`, and how often.
struct Ended {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  ProviderServer::ReadResult result;
  std::thread::id thread;

  // The callback holds `this`, so the Ended object has to outlive the read it is passed to.
  ProviderServer::ReadDone done() {
    return [this](ProviderServer::ReadResult r) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      result = std::move(r);
      thread = std::this_thread::get_id();
      // Notifying under the lock keeps a waiting test from returning, and so from destroying this
      // object, before notify_all is done.
      changed.notify_all();
    };
  }
  // A data source's blocking Read ends on a worker thread.
  void waitForCall() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a call made before the wait began as well as spurious wakeups. After 5
    // seconds the wait gives up without an error, and the caller's check of calls then fails.
    changed.wait_for(lock, std::chrono::seconds(5), [this] { return calls > 0; });
  }
};

TEST_F(ServerTest, ReadEndsOnTheThreadThatEndsItsDataSourceRead) {
  EXPECT_TRUE(configure(str("A")).empty());
  Ended ended;
  server_->readDataSource(base::Context::background(), "test_things",
                          returning(things(str("later"), str("e"))), ended.done());
  EXPECT_EQ(ended.calls, 0);  // returned without waiting for the read
  // The queued step holds `done`, which keeps the data source alive while nothing else in the test
  // refers to it.
  EXPECT_EQ(journal_.live.load(), 1);

  const std::thread::id completer = journal_.runDeferred();
  EXPECT_EQ(ended.calls, 1);
  // `done` ran on the thread that finished the step, with no hop to another one.
  EXPECT_EQ(ended.thread, completer);
  EXPECT_TRUE(ended.result.diagnostics.empty());
  ASSERT_TRUE(ended.result.state.has_value());
  EXPECT_EQ(*ended.result.state->attribute("values"),
            Value::map(Type::string(), {{"client", str("A")}}).value());
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"new", "configure:A", "start", "read"}));
  EXPECT_EQ(journal_.live.load(), 0);  // dropped once the read has ended
}

TEST_F(ServerTest, ReadEndsExactlyOnceOnEveryPath) {
  // Each row is a different way for a read to end. The state column is false where the call stops
  // before the data source's read starts: unknown type, failed decode, or refused provider data.
  const struct {
    const char* name;
    Value endpoint;  // the provider configuration
    const char* typeName;
    ConfigDecoder decode;
    const char* summary;  // of the one diagnostic; nullptr for none
    bool state;           // a state is answered (the config, on an error)
  } cases[] = {
      {"unknown type", str("A"), "test_nope", returning(things(str("p"), str("e"))),
       "Data Source Type Not Found", false},
      {"decode error", str("A"), "test_things", failing("unexpected EOF"),
       "Unable to Convert Configuration", false},
      {"data source refuses the provider data", str("refuse"), "test_things",
       returning(things(str("p"), str("e"))), "Unexpected provider data", false},
      {"unconfigured", nullStr(), "test_things", returning(things(str("p"), str("e"))),
       "Unconfigured client", true},
      {"read error", str("A"), "test_things", returning(things(str("fail"), str("e"))),
       "request failed", true},
      {"read throws", str("A"), "test_things", returning(things(str("throw"), str("e"))),
       "Unexpected Provider Error", true},
      {"completion throws on the other thread", str("A"), "test_things",
       returning(things(str("later-throw"), str("e"))), "Unexpected Provider Error", true},
      {"start throws after handing the read on", str("A"), "test_things",
       returning(things(str("later-start-throw"), str("e"))), "Unexpected Provider Error", true},
      {"success", str("A"), "test_things", returning(things(str("p"), str("e"))), nullptr, true},
      {"success on the other thread", str("A"), "test_things",
       returning(things(str("later"), str("e"))), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is ignored on purpose: the null endpoint of the "unconfigured" row fails, and
    // that failure clears the client left by the row before.
    configure(c.endpoint);
    Ended ended;
    server_->readDataSource(server_->newCallContext(), c.typeName, c.decode, ended.done());
    // Finishes the "later" rows. For the others there is nothing queued, and the call only starts
    // and joins an idle thread.
    journal_.runDeferred();
    ended.waitForCall();
    // A worker may drop its data source slightly after `done` was called, so the live count is
    // given up to about 5 seconds to reach 0.
    for (int i = 0; i < 500 && journal_.live.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(journal_.live.load(), 0);
    const Diagnostics& diags = ended.result.diagnostics;
    if (c.summary == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so diags[0] is not
      // touched while the list is empty.
      EXPECT_TRUE(diags.empty()) << diags[0].summary;
    } else {
      ASSERT_EQ(diags.size(), 1u);
      EXPECT_EQ(diags[0].summary, c.summary);
      EXPECT_EQ(diags[0].detail.find("secret-ish"), std::string::npos);
    }
    EXPECT_EQ(ended.result.state.has_value(), c.state);
    // On an error the state must equal the configuration. The successful rows are left out because
    // Read fills in values there.
    if (c.state && c.summary != nullptr) {
      const base::Result<Value> config = c.decode(kThingsType);
      ASSERT_TRUE(config.ok()) << config.error();
      EXPECT_EQ(*ended.result.state, *config);  // as it came
    }
  }
}

TEST_F(ServerTest, UnknownTypeNames) {
  // The type name is looked up even for a null configuration, which would pass without a
  // diagnostic if the type were known.
  const auto diags = server_->validateDataResourceConfig(*base::Context::background(), "test_nope",
                                                         returning(Value()));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary, "Data Source Type Not Found");
  EXPECT_EQ(diags[0].detail, "No data source type named \"test_nope\" was found in the provider.");
  const auto result = testing::readDataSourceBlocking(
      *server_, *base::Context::background(), "test_nope", returning(things(str("p"), str("e"))));
  EXPECT_FALSE(result.state.has_value());
  EXPECT_EQ(result.diagnostics[0].summary, "Data Source Type Not Found");
  // Still the one instance from the start: an unknown name must not reach any factory.
  EXPECT_EQ(journal_.factoryCalls.load(), 1);
}

// No fixture is needed, because typeNotFound is static and uses no server.
TEST(TypeNotFound, Texts) {
  const struct {
    TypeKind kind;
    const char* summary;
    const char* detail;
  } cases[] = {
      {TypeKind::DataSource, "Data Source Type Not Found",
       R"(No data source type named "x_y" was found in the provider.)"},
      {TypeKind::Resource, "Resource Type Not Found",
       R"(No resource type named "x_y" was found in the provider.)"},
      {TypeKind::EphemeralResource, "Ephemeral Resource Type Not Found",
       R"(No ephemeral resource type named "x_y" was found in the provider.)"},
      {TypeKind::ListResource, "List Resource Type Not Found",
       R"(No list resource type named "x_y" was found in the provider.)"},
      {TypeKind::Action, "Action Type Not Found",
       R"(No action type named "x_y" was found in the provider.)"},
      {TypeKind::StateStore, "State Store Type Not Found",
       R"(No state store type named "x_y" was found in the provider.)"},
  };
  for (const auto& c : cases) {
    const Diagnostic d = ProviderServer::typeNotFound(c.kind, "x_y");
    EXPECT_EQ(d.severity, Severity::Error);
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.detail, c.detail);
    EXPECT_FALSE(d.path.has_value());
  }
  // Checks that the name is escaped inside the quotes: the quote and the newline in it each appear
  // as a backslash sequence, so the detail stays on one line.
  EXPECT_EQ(ProviderServer::typeNotFound(TypeKind::Resource, "a\"b\n").detail,
            R"(No resource type named "a\"b\n" was found in the provider.)");
}

TEST_F(ServerTest, StopProviderCancelsReadInFlight) {
  EXPECT_TRUE(configure(str("A")).empty());
  // Taken from the server, because stopProvider cancels the contexts that newCallContext handed
  // out.
  auto ctx = server_->newCallContext();
  // Runs on its own thread, since the helper blocks until the read ends and this read ends only
  // through the cancellation below.
  auto inFlight = std::async(std::launch::async, [&] {
    return testing::readDataSourceBlocking(*server_, *ctx, "test_things",
                                           returning(things(str("block"), str("e"))));
  });
  // Wait until Read has started (and so registered on the context).
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> lock(journal_.mutex);
      // Polls for up to 5000 rounds of 1 ms. configure logs nothing itself, so the events here
      // come from the read's data source alone, and "read" is the last of them.
      if (!journal_.events.empty() && journal_.events.back() == "read") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stopProvider();
  // A bounded wait, so that a cancellation that does not arrive is reported as a failure here.
  ASSERT_EQ(inFlight.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto result = inFlight.get();
  EXPECT_TRUE(ctx->cancelled());
  ASSERT_EQ(result.diagnostics.size(), 1u);
  EXPECT_EQ(result.diagnostics[0].detail, "context canceled");

  // Later calls get fresh contexts; a second stop with nothing in flight is harmless.
  auto later = server_->newCallContext();
  EXPECT_FALSE(later->cancelled());
  // Releases the test's hold on the context. The server keeps only weak pointers, so the next stop
  // finds nothing in flight.
  later.reset();
  server_->stopProvider();
  EXPECT_FALSE(server_->newCallContext()->cancelled());
}

TEST_F(ServerTest, StopProviderCancelsEveryLiveContext) {
  auto a = server_->newCallContext();
  auto b = server_->newCallContext();
  { auto finished = server_->newCallContext(); }
  // The context made in the inner block is already gone, so its weak pointer has expired while a
  // and b are still live; the stop has to cope with both kinds.
  server_->stopProvider();
  EXPECT_TRUE(a->cancelled());
  EXPECT_TRUE(b->cancelled());
  auto c = server_->newCallContext();
  EXPECT_FALSE(c->cancelled());
}

TEST_F(ServerTest, ConcurrentReadsAndConfigures) {
  // Stored before the threads start, so there is a client from the first read on. A read that
  // finds none counts as a failure, which also covers a gap while one client replaces another.
  EXPECT_TRUE(configure(str("A")).empty());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread 0 configures 50 times, with "B" on even rounds and "A" on odd ones. Threads 1 to
        // 3 make 50 reads each, 150 in all.
        if (t == 0) {
          configure(str(i % 2 ? "A" : "B"));
          continue;
        }
        // The stopper thread may cancel this context at any moment. Read does not look at its
        // context for project "p", so a cancellation is expected to cause no diagnostic.
        auto ctx = server_->newCallContext();
        const auto result = testing::readDataSourceBlocking(*server_, *ctx, "test_things",
                                                            returning(things(str("p"), str("e"))));
        if (!result.diagnostics.empty() || !result.state) ++failures;
      }
    });
  }
  std::thread stopper([&] {
    // Runs alongside the loops above, so that stopping overlaps with the creation and release of
    // contexts.
    for (int i = 0; i < 20; ++i) server_->stopProvider();
  });
  for (auto& th : threads) th.join();
  stopper.join();
  EXPECT_EQ(failures.load(), 0);
}

// A provider whose schemas break Terraform's rules.
class badProvider : public Provider {
 public:
  void Metadata(const ProviderMetadataRequest&, ProviderMetadataResponse& resp) override {
    resp.typeName = "bad";
  }
  void Schema(const ProviderSchemaRequest&, ProviderSchemaResponse& resp) override {
    // The first three are invalid: no flag at all, required with optional, and required with
    // computed. Optional with computed is allowed and must not be reported.
    resp.schema.attributes = {attr("none", ""), attr("req_opt", "RO"), attr("req_comp", "RC"),
                              attr("opt_comp", "OC")};
  }
  void Configure(const base::Context&, const ConfigureProviderRequest&,
                 ConfigureProviderResponse&) override {
    // Lets the test tell whether the server reached the provider at all.
    configured = true;
  }
  std::vector<DataSourceFactory> DataSources() override {
    // Two factories give the same type name, and the third returns no data source. Each fault is
    // expected to produce its own diagnostic.
    return {[this] { return std::make_unique<thingsDataSource>(&journal); },
            [this] { return std::make_unique<thingsDataSource>(&journal); },
            [] { return std::unique_ptr<DataSource>(); }};
  }
  std::vector<ResourceFactory> Resources() override { return {}; }

  // Lives in the provider because the factories hold `this`; the instances they make must not
  // outlive it.
  Journal journal;
  bool configured = false;
};

TEST(ServerSchemaChecks, ReportsInvalidDefinitions) {
  auto owned = std::make_unique<badProvider>();
  // Still usable after the move, since the server owns the provider until the end of the test.
  badProvider* provider = owned.get();
  ProviderServer server(std::move(owned));
  const Diagnostics& diags = server.schemas().diagnostics;
  std::vector<std::pair<std::string, std::string>> got;
  for (const Diagnostic& d : diags) {
    EXPECT_EQ(d.severity, Severity::Error);
    // A diagnostic without a path is recorded with an empty string, as for the two data source
    // faults.
    got.emplace_back(d.summary, d.path ? d.path->text() : "");
  }
  // Attribute faults come first, in name order, so "req_comp" precedes "req_opt" although the
  // provider lists them the other way round. The data source faults follow in factory order.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Invalid Attribute Definition", "none"},
                     {"Invalid Attribute Definition", "req_comp"},
                     {"Invalid Attribute Definition", "req_opt"},
                     {"Duplicate Data Source Type Defined", ""},
                     {"Data Source Missing", ""},
                 }));
  EXPECT_EQ(diags[0].detail,
            "Attribute missing Required, Optional, or Computed definition. This is always a "
            "problem with the provider and should be reported to the provider developer.");
  // The duplicate and the missing data source add no entry; "bad_things" is the only one left.
  EXPECT_EQ(server.schemas().dataSources.size(), 1u);

  // Calls that need the broken provider schema stop with its errors.
  const Diagnostics configured =
      server.configureProvider(*base::Context::background(), returning(Value()), "", false);
  // Three, not five: the attribute faults of the provider's schema are repeated here, and the data
  // source faults are not.
  EXPECT_EQ(configured.errorCount(), 3u);
  EXPECT_FALSE(provider->configured);
  // A null configuration would otherwise pass, so these errors come from the schema alone.
  EXPECT_EQ(server.validateProviderConfig(returning(Value())).errorCount(), 3u);
}

TEST(ServerSchemaChecks, NoProvider) {
  // Building a server without a provider must not crash. The problem is reported as a diagnostic
  // at start and again by calls such as configureProvider.
  ProviderServer server(nullptr);
  EXPECT_TRUE(server.schemas().diagnostics.HasError());
  EXPECT_TRUE(server.configureProvider(*base::Context::background(), returning(Value()), "", false)
                  .HasError());
}

}  // namespace
}  // namespace zelk::framework
