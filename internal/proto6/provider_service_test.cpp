// The service over a real gRPC server on a Unix socket, with a small
// provider defined here.
#include "internal/proto6/provider_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/logging/log.h"
#include "internal/proto6/dynamic_value_codec.h"
#include "internal/proto6/testing/every_rpc.h"
#include "internal/rpc/server.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::proto6 {
namespace {

using framework::Type;
using framework::Value;
using namespace std::chrono_literals;

// What the test provider's reads report back to the test.
struct Probe {
  // Guards both counters: reads change them on the server's side while the test's own thread waits
  // for them.
  std::mutex mutex;
  std::condition_variable changed;
  // Raised once a "wait" read can be cancelled, so a test that has seen it may cancel at once.
  int waitingReads = 0;
  // Raised only by reads that a cancellation ended, not by those whose wait ran out.
  int cancelledReads = 0;

  // Takes a pointer to one of the counters, so both share the locking and the wake-up, as in
  // add(&Probe::waitingReads).
  void add(int Probe::*counter) {
    std::lock_guard<std::mutex> lock(mutex);
    ++(this->*counter);
    changed.notify_all();
  }
  // Returns whether the counter reached at least `n` in time. The condition is checked before any
  // waiting, so a timeout of 0ms simply asks whether it holds now.
  bool waitFor(int Probe::*counter, int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return this->*counter >= n; });
  }
};

// Used by the schema and by kThingType, which must agree on the type of `values`. It has to stay
// above kThingType in this file, because globals are initialised in order of definition.
const Type kMapOfString = Type::map(Type::string());

// Data source "test_thing": `name` required, `mode` optional, `values`
// computed. Mode "wait" blocks until the call is cancelled.
class ThingDataSource : public framework::DataSource {
 public:
  explicit ThingDataSource(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  void Metadata(const framework::DataSourceMetadataRequest& req,
                framework::DataSourceMetadataResponse& resp) override {
    // Gives "test" + "_thing" = "test_thing", the name under which the tests ask for this data
    // source.
    resp.typeName = req.providerTypeName + "_thing";
  }
  void Schema(const framework::DataSourceSchemaRequest&,
              framework::DataSourceSchemaResponse& resp) override {
    framework::Attribute name;
    // `name` and `mode` set no type here; kThingType describes both as strings.
    name.name = "name";
    name.required = true;
    framework::Attribute mode;
    mode.name = "mode";
    mode.optional = true;
    framework::Attribute values;
    values.name = "values";
    values.type = kMapOfString;
    values.computed = true;
    // Marked so that the schema test can check that the flag reaches the client.
    values.sensitive = true;
    // Deliberately not in alphabetical order in effect: SchemaAndMetadata expects mode, name,
    // values, which shows that the service sorts them.
    resp.schema.attributes = {values, name, mode};
    resp.schema.markdownDescription = "A *thing*.";
  }
  void Configure(const framework::DataSourceConfigureRequest& req,
                 framework::DataSourceConfigureResponse&) override {
    // Without provider data the cast yields nothing and configuredWith_ stays empty, which is how
    // a test recognises an unconfigured data source.
    if (auto text = req.providerData.as<std::string>()) configuredWith_ = *text;
  }
  void Read(const base::Context& ctx, const framework::ReadDataSourceRequest& req,
            framework::ReadDataSourceResponse& resp) override {
    // The lookup returns a pointer that may be null, and a value may be unknown, so both are
    // checked before the text is compared.
    const Value* mode = req.config.raw.attribute("mode");
    if (mode != nullptr && mode->isKnown() && mode->text() == "wait") {
      std::mutex m;
      std::condition_variable cv;
      bool cancelled = false;
      // Registered before waitingReads is raised, so a test cannot cancel before there is
      // something to notice it. It is declared after the mutex, the condition variable and the
      // flag that its callback uses, and is therefore destroyed before them.
      auto registration = ctx.onCancel([&] {
        std::lock_guard<std::mutex> lock(m);
        cancelled = true;
        cv.notify_all();
      });
      probe_->add(&Probe::waitingReads);
      std::unique_lock<std::mutex> lock(m);
      // The predicate also covers a cancellation that came before the wait began. The limit of 30
      // seconds keeps a cancellation that never arrives from hanging the test run.
      cv.wait_for(lock, 30s, [&] { return cancelled; });
      // After a timeout `cancelled` is still false and the counter stays put, so the tests can
      // tell the two endings apart.
      if (cancelled) probe_->add(&Probe::cancelledReads);
      resp.diagnostics.addError("Read cancelled", base::Context::kCancelledText);
      return;
    }
    // The state starts as a copy of the configuration; only the computed `values` is replaced, so
    // `name` and `mode` come back as they were sent.
    std::map<std::string, Value> attributes = req.config.raw.entries();
    // "configured" shows which endpoint reached the data source, and "secret" is a marker that the
    // log test searches for.
    attributes["values"] =
        Value::map(Type::string(), {{"configured", Value::string(configuredWith_)},
                                    {"secret", Value::string("s3cr3t-value")}})
            .value();
    // Built with the configuration's own type, so the new attributes have to match it exactly.
    resp.state.raw = Value::object(req.config.raw.type(), std::move(attributes)).value();
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::string configuredWith_;
};

// Ties the provider's configuration to its data source: the endpoint text given to Configure ends
// up in the "configured" entry of each state read later.
class TestProvider : public framework::Provider {
 public:
  explicit TestProvider(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  void Metadata(const framework::ProviderMetadataRequest&,
                framework::ProviderMetadataResponse& resp) override {
    resp.typeName = "test";
    resp.version = "1.2.3";
  }
  void Schema(const framework::ProviderSchemaRequest&,
              framework::ProviderSchemaResponse& resp) override {
    framework::Attribute endpoint;
    endpoint.name = "endpoint";
    endpoint.optional = true;
    endpoint.description = "Where to go.";
    resp.schema.attributes = {endpoint};
    resp.schema.description = "Test provider.";
  }
  void Configure(const base::Context&, const framework::ConfigureProviderRequest& req,
                 framework::ConfigureProviderResponse& resp) override {
    const Value* endpoint = req.config.raw.attribute("endpoint");
    const std::string text = endpoint != nullptr && endpoint->isKnown() ? endpoint->text() : "";
    // The endpoint "fail" makes Configure report an error and return before any data for the data
    // sources is set.
    if (text == "fail") {
      resp.diagnostics.addError("Configure failed", "The endpoint says fail.");
      return;
    }
    // ThingDataSource::Configure asks for this value again as std::string, so the type stored here
    // and the type requested there have to match.
    resp.dataSourceData =
        framework::ProviderData::of(std::make_shared<const std::string>(text), "*string");
  }
  std::vector<framework::DataSourceFactory> DataSources() override {
    // Copied to a local so that the factory owns its own reference to the probe and does not
    // capture `this`.
    auto probe = probe_;
    return {[probe] { return std::make_unique<ThingDataSource>(probe); }};
  }
  // With no resources offered, each RPC about a resource type takes the not-found path.
  std::vector<framework::ResourceFactory> Resources() override { return {}; }

 private:
  std::shared_ptr<Probe> probe_;
};

// Has to match the schema of ThingDataSource in names and types, since the tests use it both to
// encode configurations and to decode states.
const Type kThingType =
    Type::object({{"mode", Type::string()}, {"name", Type::string()}, {"values", kMapOfString}});

// An empty `mode` is sent as null, and `values` is always null because the provider computes it.
// thingConfig(Value::string("db")) encodes mode = null, name = "db", values = null. `name` is a
// Value so that tests can also pass null or unknown.
tfplugin6::DynamicValue thingConfig(const Value& name, const std::string& mode = "") {
  tfplugin6::DynamicValue out;
  out.set_msgpack(encodeMsgpack(
      Value::object(kThingType,
                    {{"mode", mode.empty() ? Value::null(Type::string()) : Value::string(mode)},
                     {"name", name},
                     {"values", Value::null(kMapOfString)}})
          .value()));
  return out;
}

// The object type repeats the provider's schema, whose only attribute is `endpoint`.
tfplugin6::DynamicValue providerConfig(const std::string& endpoint) {
  const Type type = Type::object({{"endpoint", Type::string()}});
  tfplugin6::DynamicValue out;
  out.set_msgpack(
      encodeMsgpack(Value::object(type, {{"endpoint", Value::string(endpoint)}}).value()));
  return out;
}

// Gives each test its own directory, log file, server and client. gtest runs TearDown even when an
// assertion in SetUp fails, so TearDown has to cope with members that were never set.
class ProviderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/zelk-proto6-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    logPath_ = dir_ + "/log.jsonl";
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    // Done before the service is created, so that records written while it is set up land in the
    // file too.
    logging::setOutputFd(logFd_);

    service_ =
        newProviderService([probe = probe_] { return std::make_unique<TestProvider>(probe); },
                           "registry.terraform.io/example/test");
    // A Unix socket path must fit in sun_path, 108 bytes on Linux;
    // /tmp/zelk-proto6-XXXXXX/plugin.sock has 35 characters.
    const std::string address = "unix:" + dir_ + "/plugin.sock";
    // The server receives a plain pointer and the fixture keeps ownership, so service_ has to
    // outlive server_.
    auto started =
        rpc::Server::start({address, nullptr}, {service_.get()});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    stub_ = tfplugin6::Provider::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // The order matters: the shutdown cancels what still runs, then the server goes, and only then
    // the service, whose destructor waits for its last reads.
    if (server_) server_->shutdown(std::chrono::system_clock::now() + 5s);
    server_.reset();
    service_.reset();
    // Logging goes back to standard error before the file is closed; otherwise later records would
    // be written to a closed descriptor, or to another file that had been given the same number.
    logging::setOutputFd(2);
    if (logFd_ >= 0) ::close(logFd_);
    std::filesystem::remove_all(dir_);
  }

  // Makes a new context for each call, as gRPC does not allow one to be reused. It comes in a
  // unique_ptr because ClientContext cannot be copied or moved. In context().get() the temporary
  // lives until the end of the full expression, which covers a blocking call. The deadline turns a
  // hang into an error.
  static std::unique_ptr<grpc::ClientContext> context(std::chrono::milliseconds timeout = 20s) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + timeout);
    return c;
  }

  // Expects the transport to succeed and leaves the diagnostics to the caller, since a failed
  // Configure still arrives with an OK status.
  tfplugin6::ConfigureProvider::Response configure(const std::string& endpoint) {
    tfplugin6::ConfigureProvider::Request request;
    *request.mutable_config() = providerConfig(endpoint);
    request.set_terraform_version("1.15.0");
    tfplugin6::ConfigureProvider::Response response;
    EXPECT_TRUE(stub_->ConfigureProvider(context().get(), request, &response).ok());
    return response;
  }

  // Without a `status` argument, a transport error fails the test here; with one, the caller
  // receives it and judges it.
  tfplugin6::ReadDataSource::Response read(const tfplugin6::DynamicValue& config,
                                           grpc::Status* status = nullptr) {
    tfplugin6::ReadDataSource::Request request;
    request.set_type_name("test_thing");
    *request.mutable_config() = config;
    tfplugin6::ReadDataSource::Response response;
    grpc::Status s = stub_->ReadDataSource(context().get(), request, &response);
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_TRUE(s.ok()) << s.error_message();
    }
    return response;
  }

  // Opens the file again for each call, so it returns what has been written up to that moment.
  std::string logText() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Created before SetUp runs and shared with the provider, so a test and a running read see the
  // same counters.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::string dir_;
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<rpc::Service> service_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<tfplugin6::Provider::Stub> stub_;
};

TEST_F(ProviderServiceTest, EveryRpcAnswersWithoutATransportError) {
  const std::vector<testing::RpcOutcome> outcomes = testing::callEveryRpc(*stub_, "nope");
  // The service's method table has 36 entries: 10 for the provider, data sources and functions, 21
  // from the macro and 5 written out after it. A new entry changes this number.
  ASSERT_EQ(outcomes.size(), 36u);
  for (const testing::RpcOutcome& o : outcomes) {
    EXPECT_TRUE(o.status.ok()) << o.rpc << ": " << o.status.error_message();
    // An empty result means that no diagnostic is expected for that RPC.
    const std::string want = testing::notOfferedSummary(o.rpc, "nope");
    if (o.rpc == "ConfigureProvider" || want.empty()) {
      // The message calls front() on the list, which is fine here because gtest evaluates it only
      // when the check fails, and then the list is not empty.
      EXPECT_TRUE(o.summaries.empty()) << o.rpc << ": " << o.summaries.front();
    } else {
      ASSERT_EQ(o.summaries.size(), 1u) << o.rpc;
      EXPECT_EQ(o.summaries[0], want) << o.rpc;
    }
  }
}

TEST_F(ProviderServiceTest, NotFoundDiagnosticNamesTheType) {
  tfplugin6::ReadResource::Request request;
  request.set_type_name("test_widget");
  tfplugin6::ReadResource::Response response;
  ASSERT_TRUE(stub_->ReadResource(context().get(), request, &response).ok());
  ASSERT_EQ(response.diagnostics_size(), 1);
  EXPECT_EQ(response.diagnostics(0).severity(), tfplugin6::Diagnostic::ERROR);
  EXPECT_EQ(response.diagnostics(0).detail(),
            "No resource type named \"test_widget\" was found in the provider.");
  // The not-found path fills in only the diagnostics, so the rest of the response has to stay
  // unset.
  EXPECT_FALSE(response.has_new_state());
}

TEST_F(ProviderServiceTest, SchemaAndMetadata) {
  tfplugin6::GetProviderSchema::Response schema;
  ASSERT_TRUE(stub_->GetProviderSchema(context().get(), {}, &schema).ok());
  EXPECT_EQ(schema.diagnostics_size(), 0);
  EXPECT_FALSE(schema.has_provider_meta());
  EXPECT_TRUE(schema.resource_schemas().empty());
  EXPECT_TRUE(schema.functions().empty());
  ASSERT_TRUE(schema.provider().has_block());
  EXPECT_EQ(schema.provider().block().description(), "Test provider.");
  ASSERT_EQ(schema.provider().block().attributes_size(), 1);
  EXPECT_EQ(schema.provider().block().attributes(0).name(), "endpoint");

  ASSERT_EQ(schema.data_source_schemas().count("test_thing"), 1u);
  const auto& block = schema.data_source_schemas().at("test_thing").block();
  ASSERT_EQ(block.attributes_size(), 3);
  // Alphabetical, although the data source lists its attributes as values, name, mode.
  EXPECT_EQ(block.attributes(0).name(), "mode");
  EXPECT_EQ(block.attributes(1).name(), "name");
  EXPECT_TRUE(block.attributes(1).required());
  EXPECT_EQ(block.attributes(2).name(), "values");
  // The type travels as JSON text, so a map of strings is an array with two elements.
  EXPECT_EQ(block.attributes(2).type(), "[\"map\",\"string\"]");
  EXPECT_TRUE(block.attributes(2).sensitive());
  // Follows from the data source setting markdownDescription; the provider's own schema uses the
  // plain `description`.
  EXPECT_EQ(block.description_kind(), tfplugin6::MARKDOWN);

  const auto& caps = schema.server_capabilities();
  EXPECT_TRUE(caps.get_provider_schema_optional());
  EXPECT_TRUE(caps.plan_destroy());
  EXPECT_TRUE(caps.move_resource_state());
  EXPECT_FALSE(caps.generate_resource_config());

  tfplugin6::GetMetadataResponse metadata;
  ASSERT_TRUE(stub_->GetMetadata(context().get(), {}, &metadata).ok());
  ASSERT_EQ(metadata.data_sources_size(), 1);
  EXPECT_EQ(metadata.data_sources(0).type_name(), "test_thing");
  EXPECT_EQ(metadata.resources_size(), 0);
  // Checks that both RPCs announce this capability, as a client may ask for the metadata alone.
  EXPECT_TRUE(metadata.server_capabilities().get_provider_schema_optional());
}

TEST_F(ProviderServiceTest, ConfigureThenReadReturnsTheWholeState) {
  EXPECT_EQ(configure("https://example.test").diagnostics_size(), 0);
  tfplugin6::ReadDataSource::Response response = read(thingConfig(Value::string("db")));
  // diagnostics(0) in the message is evaluated only when the count is not zero, so it cannot index
  // an empty list.
  ASSERT_EQ(response.diagnostics_size(), 0) << response.diagnostics(0).summary();
  ASSERT_TRUE(response.has_state());
  // States are sent as msgpack only, which is why the next line decodes that field.
  EXPECT_TRUE(response.state().json().empty());
  base::Result<Value> state = decodeMsgpack(response.state().msgpack(), kThingType);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_TRUE(*state->attribute("name") == Value::string("db"));
  // The configuration carried no mode, and the null has to come back as a null, not as an empty
  // string.
  EXPECT_TRUE(state->attribute("mode")->isNull());
  // The endpoint in "configured" proves the whole path, from ConfigureProvider through the
  // provider's data to the data source's Configure.
  EXPECT_TRUE(*state->attribute("values") ==
              Value::map(Type::string(), {{"configured", Value::string("https://example.test")},
                                          {"secret", Value::string("s3cr3t-value")}})
                  .value());
}

TEST_F(ProviderServiceTest, FailedConfigureLeavesDataSourcesUnconfigured) {
  EXPECT_EQ(configure("https://first.test").diagnostics_size(), 0);
  // The second Configure returns before it sets any data, and that must also displace the endpoint
  // of the first one.
  tfplugin6::ConfigureProvider::Response failed = configure("fail");
  ASSERT_EQ(failed.diagnostics_size(), 1);
  EXPECT_EQ(failed.diagnostics(0).summary(), "Configure failed");
  tfplugin6::ReadDataSource::Response response = read(thingConfig(Value::string("db")));
  base::Result<Value> state = decodeMsgpack(response.state().msgpack(), kThingType);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->attribute("values")->entries().at("configured").text(), "");
}

TEST_F(ProviderServiceTest, ValidationAndDecodeErrorsBecomeDiagnostics) {
  tfplugin6::ValidateDataResourceConfig::Request request;
  // `name` is required, so sending it as null must produce exactly one diagnostic whose path leads
  // to that attribute.
  request.set_type_name("test_thing");
  *request.mutable_config() = thingConfig(Value::null(Type::string()));
  tfplugin6::ValidateDataResourceConfig::Response response;
  ASSERT_TRUE(stub_->ValidateDataResourceConfig(context().get(), request, &response).ok());
  ASSERT_EQ(response.diagnostics_size(), 1);
  EXPECT_EQ(response.diagnostics(0).summary(), "Missing Configuration for Required Attribute");
  ASSERT_EQ(response.diagnostics(0).attribute().steps_size(), 1);
  EXPECT_EQ(response.diagnostics(0).attribute().steps(0).attribute_name(), "name");

  // An unknown required value passes validation.
  *request.mutable_config() = thingConfig(Value::unknown(Type::string()));
  // The response object is reused, so it is cleared first to keep the previous diagnostic out of
  // the next check.
  response.Clear();
  ASSERT_TRUE(stub_->ValidateDataResourceConfig(context().get(), request, &response).ok());
  EXPECT_EQ(response.diagnostics_size(), 0);

  // Bytes that do not decode: one diagnostic, no state, no transport error.
  tfplugin6::DynamicValue broken;
  // A hex escape in C++ takes in every hex digit that follows it. The text after the second escape
  // starts with n, which is not one, so the escape ends where it should.
  broken.set_msgpack("\x83\xA4name");
  // Needs `this->` because the variable being declared is also called read and hides the method.
  tfplugin6::ReadDataSource::Response read = this->read(broken);
  ASSERT_EQ(read.diagnostics_size(), 1);
  EXPECT_EQ(read.diagnostics(0).summary(), "Unable to Convert Configuration");
  EXPECT_NE(read.diagnostics(0).detail().find("Unable to unmarshal DynamicValue: "),
            std::string::npos);
  EXPECT_FALSE(read.has_state());

  // Checks the same summary for the provider's configuration, which is decoded on a different
  // path, inside runInline.
  tfplugin6::ValidateProviderConfig::Request providerRequest;
  providerRequest.mutable_config()->set_msgpack("\xC1");
  tfplugin6::ValidateProviderConfig::Response providerResponse;
  ASSERT_TRUE(
      stub_->ValidateProviderConfig(context().get(), providerRequest, &providerResponse).ok());
  ASSERT_EQ(providerResponse.diagnostics_size(), 1);
  EXPECT_EQ(providerResponse.diagnostics(0).summary(), "Unable to Convert Configuration");
}

TEST_F(ProviderServiceTest, StopProviderCancelsCallsInFlight) {
  // Runs on a second thread, since a read in "wait" mode blocks its caller until it is cancelled.
  auto pending = std::async(std::launch::async,
                            [&] { return read(thingConfig(Value::string("db"), "wait")); });
  // Makes sure the read is in flight; a StopProvider sent earlier would find nothing to cancel.
  ASSERT_TRUE(probe_->waitFor(&Probe::waitingReads, 1, 10s));

  tfplugin6::StopProvider::Response stop;
  ASSERT_TRUE(stub_->StopProvider(context().get(), {}, &stop).ok());
  EXPECT_EQ(stop.error(), "");

  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  tfplugin6::ReadDataSource::Response response = pending.get();
  // No time to wait is needed: the read raises the counter before it returns, and its response has
  // already arrived.
  EXPECT_TRUE(probe_->waitFor(&Probe::cancelledReads, 1, 0ms));
  ASSERT_EQ(response.diagnostics_size(), 1);
  EXPECT_EQ(response.diagnostics(0).summary(), "Read cancelled");

  // Calls after the stop get fresh contexts.
  tfplugin6::ReadDataSource::Response later = read(thingConfig(Value::string("db")));
  EXPECT_EQ(later.diagnostics_size(), 0);
}

TEST_F(ProviderServiceTest, ClientCancellationCancelsTheCall) {
  tfplugin6::ReadDataSource::Request request;
  request.set_type_name("test_thing");
  *request.mutable_config() = thingConfig(Value::string("db"), "wait");
  tfplugin6::ReadDataSource::Response response;
  // Kept in the test instead of using the helper, because TryCancel has to reach the context of
  // the call that is running.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto pending = std::async(std::launch::async,
                            [&] { return stub_->ReadDataSource(&ctx, request, &response); });
  ASSERT_TRUE(probe_->waitFor(&Probe::waitingReads, 1, 10s));
  ctx.TryCancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // Unlike after StopProvider, the client gets a transport status here and not the provider's
  // diagnostic.
  EXPECT_EQ(pending.get().error_code(), grpc::StatusCode::CANCELLED);
  // The client's call can end before the server has seen the cancellation, so this one needs time
  // to wait.
  EXPECT_TRUE(probe_->waitFor(&Probe::cancelledReads, 1, 10s));
}

TEST_F(ProviderServiceTest, LogsEachRpcWithoutRequestValues) {
  configure("https://endpoint-value.test");
  read(thingConfig(Value::string("name-value")));
  // A type that is not offered, so that the log also holds an error diagnostic and a resource
  // type.
  tfplugin6::ReadResource::Request request;
  request.set_type_name("test_widget");
  tfplugin6::ReadResource::Response response;
  ASSERT_TRUE(stub_->ReadResource(context().get(), request, &response).ok());

  const std::string log = logText();
  for (const char* message :
       {"\"Received request\"", "\"Sending request downstream\"",
        "\"Received downstream response\"", "\"Served request\"",
        "\"Response contains error diagnostic\"", "\"tf_data_source_type\":\"test_thing\"",
        "\"tf_resource_type\":\"test_widget\"", "\"tf_rpc\":\"ReadDataSource\"",
        "\"tf_proto_version\":\"6.10\"",
        "\"tf_provider_addr\":\"registry.terraform.io/example/test\"", "\"tf_req_duration_ms\"",
        "\"diagnostic_error_count\":1", "\"@module\":\"sdk.proto\""}) {
    EXPECT_NE(log.find(message), std::string::npos) << message;
  }
  // One value from each source: the provider's configuration, the data source's configuration and
  // the computed state.
  for (const char* value : {"endpoint-value", "name-value", "s3cr3t-value"}) {
    EXPECT_EQ(log.find(value), std::string::npos) << value;
  }
}

TEST_F(ProviderServiceTest, FrameworkTracesTheStepsOfEachCall) {
  configure("https://endpoint-value.test");
  read(thingConfig(Value::string("name-value")));

  // Collects the framework's messages for each RPC in the order in which they were logged.
  std::map<std::string, std::vector<std::string>> messagesByRpc;
  std::istringstream lines(logText());
  for (std::string line; std::getline(lines, line);) {
    // Keeps only the framework's records; the protocol's own records carry the module "sdk.proto".
    if (line.find("\"@module\":\"sdk.framework\"") == std::string::npos) continue;
    EXPECT_NE(line.find("\"tf_req_id\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"tf_provider_addr\""), std::string::npos) << line;
    // The protocol version belongs to the protocol's records, where
    // LogsEachRpcWithoutRequestValues looks for it, and must not spill over into the framework's.
    EXPECT_EQ(line.find("tf_proto_version"), std::string::npos) << line;
    const std::string rpcKey = "\"tf_rpc\":\"", messageKey = "\"@message\":\"";
    // Both positions point just past the key, and the value runs up to the next quote:
    // "tf_rpc":"ReadDataSource" gives ReadDataSource.
    const size_t rpc = line.find(rpcKey) + rpcKey.size();
    const size_t message = line.find(messageKey) + messageKey.size();
    messagesByRpc[line.substr(rpc, line.find('"', rpc) - rpc)].push_back(
        line.substr(message, line.find('"', message) - message));
    if (line.find("ReadDataSource") != std::string::npos) {
      EXPECT_NE(line.find("\"tf_data_source_type\":\"test_thing\""), std::string::npos) << line;
    }
  }
  // Compares whole lists, so a missing, extra or reordered message fails. If nothing was logged
  // for the RPC, operator[] supplies an empty list and the check fails as well.
  EXPECT_EQ(messagesByRpc["ConfigureProvider"],
            (std::vector<std::string>{"Calling provider defined Provider Configure",
                                      "Called provider defined Provider Configure"}));
  // The data source is configured before it is read, so the Configure pair has to come before the
  // Read pair.
  EXPECT_EQ(
      messagesByRpc["ReadDataSource"],
      (std::vector<std::string>{
          "Checking DataSourceTypes lock", "DataSource implements DataSourceWithConfigure",
          "Calling provider defined DataSource Configure",
          "Called provider defined DataSource Configure",
          "Calling provider defined DataSource Read", "Called provider defined DataSource Read"}));
}

}  // namespace
}  // namespace zelk::proto6
