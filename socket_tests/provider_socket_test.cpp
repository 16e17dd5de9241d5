// The provider binary as Terraform meets it: launched through the plugin
// harness and spoken to over its Unix socket with mutual TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "internal/framework/type.h"
#include "internal/framework/value.h"
#include "internal/plugin/testing/plugin_harness.h"
#include "internal/proto6/dynamic_value_codec.h"
#include "internal/proto6/testing/every_rpc.h"
#include "socket_tests/launched_provider.h"
#include "socket_tests/wire_types.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::proto6 {
namespace {

using framework::Type;
using framework::Value;
using plugin::testing::PluginProcess;
using namespace std::chrono_literals;

// TearDown looks for this text and for kSecretValue in the provider's stderr, so both have to be
// distinctive.
constexpr const char* kToken = "tok-9f8e-not-for-logs";
constexpr const char* kSecretValue = "hunter2-not-for-logs";

// A TCP listener on 127.0.0.1 standing in for the zelk server.
class LoopbackListener {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname tells which. A constructor
  // cannot use ASSERT; any failing step leaves port_ at 0 instead, which ok() reports.
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    // Accepted connections stay open until here, so a client whose request was never answered goes
    // on waiting as long as the listener lives.
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

  // The next connection, or -1 when none arrives in time. Closed with the
  // listener.
  int accept(std::chrono::milliseconds timeout) {
    // Polls first, because accept4 on this blocking socket would otherwise wait without limit. A
    // timeout and an error both come back as -1.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // accepted_ has no lock, so a thread that is serving must be joined before another one accepts
    // or the listener is destroyed.
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

  // Answers one request on the next connection with a canned response;
  // returns the request's head.
  std::string serveOnce(const std::string& response) {
    const int fd = accept(20s);
    if (fd < 0) return "";
    std::string request;
    char buf[4096];
    // Searches the whole text received so far, since the blank line that ends the head may be
    // split between two reads. A body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // The 20 seconds apply to each wait, not to the whole request. On a timeout, an error or a
      // closed connection the caller gets the part that arrived, and no answer is sent.
      if (::poll(&p, 1, 20000) != 1) return request;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return request;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(fd, response.data(), response.size());
    // The connection is left open, so the client has to find the end of the answer by its
    // Content-Length.
    return request;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

const Type& kSecretsType = socket_tests::secretsType();

// A 200 answer carrying one secret.
std::string resolveAnswer(const std::string& key, const std::string& value) {
  // Key and value are inserted without JSON escaping, so they must not contain quotes or
  // backslashes. FROM and env give {"secrets":{"FROM":"env"}}, with a Content-Length of 26.
  const std::string body = "{\"secrets\":{\"" + key + "\":\"" + value + "\"}}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const Type& kProviderType = socket_tests::providerConfigType();

// Carries every attribute of the type: folder is null because it is left out, and values is null
// because the provider computes it.
tfplugin6::DynamicValue secretsConfig() {
  tfplugin6::DynamicValue out;
  out.set_msgpack(encodeMsgpack(
      Value::object(kSecretsType, {{"environment", Value::string("prod")},
                                   {"folder", Value::null(Type::string())},
                                   {"project", Value::string("shop")},
                                   {"values", Value::null(Type::map(Type::string()))}})
          .value()));
  return out;
}

// Each test gets a process of its own, so neither a configuration nor a stop carries over from one
// test to the next.
class ProviderSocketTest : public ::testing::Test {
 protected:
  // Variables the provider process starts with, besides the test's own.
  virtual std::map<std::string, std::string> environment() const { return {}; }

  // environment() is called here and not in a constructor, because a virtual call made while the
  // base is being constructed would not reach the derived class.
  void SetUp() override {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [name, value] : environment()) env[name] = value;
    base::Result<socket_tests::LaunchedProvider> launched = socket_tests::launchProvider(env);
    ASSERT_TRUE(launched.ok()) << launched.error();
    process_ = std::move(launched->process);
    stub_ = std::move(launched->stub);
  }

  void TearDown() override {
    // SetUp leaves process_ empty when the launch failed, and TearDown still runs then.
    if (!process_) return;
    socket_tests::expectCleanShutdown(*process_);
    // Read after the process has exited, so that output written during the shutdown is searched
    // too.
    const std::string log = process_->stderrText();
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find(kSecretValue), std::string::npos);
  }

  static std::unique_ptr<grpc::ClientContext> context() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 30s);
    return c;
  }

  // Configures the provider; returns the diagnostic summaries.
  std::vector<std::string> configure(const Value& endpoint, const Value& token) {
    // Uses EXPECT throughout, as ASSERT does not compile in a function that returns a value. If
    // the call itself fails, the list is empty but the test is already marked as failed.
    tfplugin6::ConfigureProvider::Request request;
    request.mutable_config()->set_msgpack(encodeMsgpack(
        Value::object(kProviderType, {{"endpoint", endpoint}, {"token", token}}).value()));
    request.set_terraform_version("1.15.0");
    tfplugin6::ConfigureProvider::Response response;
    grpc::Status status = stub_->ConfigureProvider(context().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> summaries;
    for (const auto& d : response.diagnostics()) {
      EXPECT_EQ(d.severity(), tfplugin6::Diagnostic::ERROR);
      // The diagnostics must concern the provider as a whole and name no attribute.
      EXPECT_FALSE(d.has_attribute());
      summaries.push_back(d.summary());
    }
    return summaries;
  }
  // For tests in which the configuration is only a preparation: any diagnostic is a failure.
  void configure(const std::string& endpoint) {
    ASSERT_EQ(configure(Value::string(endpoint), Value::string(kToken)),
              std::vector<std::string>{});
  }

  tfplugin6::ReadDataSource::Response read() {
    tfplugin6::ReadDataSource::Request request;
    request.set_type_name("zelk_secrets");
    *request.mutable_config() = secretsConfig();
    request.mutable_client_capabilities()->set_write_only_attributes_allowed(true);
    tfplugin6::ReadDataSource::Response response;
    grpc::Status status = stub_->ReadDataSource(context().get(), request, &response);
    // Errors of the provider are expected as diagnostics inside the response, so a status other
    // than OK is a failure even in the tests where the read goes wrong.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // Members are destroyed in reverse order, so the stub goes before the process whose channel it
  // uses.
  std::unique_ptr<PluginProcess> process_;
  std::unique_ptr<tfplugin6::Provider::Stub> stub_;
};

TEST_F(ProviderSocketTest, EveryRpcAnswersWithoutATransportError) {
  // The provider does not offer a type of this name, so calls that take a type name must answer
  // with a diagnostic instead of failing as calls.
  const std::vector<testing::RpcOutcome> outcomes = testing::callEveryRpc(*stub_, "zelk_nope");
  // Guards the loop below: an RPC missing from the list would otherwise go unchecked without
  // notice.
  ASSERT_EQ(outcomes.size(), 36u);
  for (const testing::RpcOutcome& o : outcomes) {
    EXPECT_TRUE(o.status.ok()) << o.rpc << ": " << o.status.error_message();
    if (o.rpc == "ConfigureProvider") {
      // No configuration and no environment: both settings are missing.
      EXPECT_EQ(o.summaries, (std::vector<std::string>{"Missing endpoint", "Missing token"}));
      continue;
    }
    // An empty string means that this RPC should answer without diagnostics.
    const std::string want = testing::notOfferedSummary(o.rpc, "zelk_nope");
    EXPECT_EQ(o.summaries,
              want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want})
        << o.rpc;
  }
}

TEST_F(ProviderSocketTest, GetProviderSchemaPublishesProviderAndDataSource) {
  tfplugin6::GetProviderSchema::Response response;
  ASSERT_TRUE(stub_->GetProviderSchema(context().get(), {}, &response).ok());
  EXPECT_EQ(response.diagnostics_size(), 0);
  EXPECT_FALSE(response.has_provider_meta());
  EXPECT_TRUE(response.resource_schemas().empty());
  EXPECT_TRUE(response.server_capabilities().get_provider_schema_optional());

  const auto& provider = response.provider().block();
  EXPECT_EQ(provider.description(), "Read secrets from a self-hosted zelk server.");
  EXPECT_EQ(provider.description_kind(), tfplugin6::MARKDOWN);
  // An ASSERT, since the lines below index the attributes and must not run when there are fewer.
  ASSERT_EQ(provider.attributes_size(), 2);
  EXPECT_EQ(provider.attributes(0).name(), "endpoint");
  EXPECT_EQ(provider.attributes(0).description(),
            "Base URL of the zelk server. Falls back to the ZELK_ENDPOINT env var.");
  EXPECT_FALSE(provider.attributes(0).sensitive());
  EXPECT_EQ(provider.attributes(1).name(), "token");
  EXPECT_TRUE(provider.attributes(1).optional());
  EXPECT_TRUE(provider.attributes(1).sensitive());
  EXPECT_EQ(provider.attributes(1).description_kind(), tfplugin6::MARKDOWN);

  ASSERT_EQ(response.data_source_schemas().size(), 1u);
  const auto& secrets = response.data_source_schemas().at("zelk_secrets");
  EXPECT_EQ(secrets.version(), 0);
  EXPECT_EQ(secrets.block().description(),
            "Resolves the secrets for a zelk project/environment/folder into a map.");
  // The attributes are compared by position, so their order is checked as well. Types are in the
  // JSON form the protocol uses, which is why a plain string type carries its own quotes.
  struct Want {
    const char* name;
    const char* type;
    bool required, optional, computed, sensitive;
  } want[] = {
      {"environment", "\"string\"", true, false, false, false},
      {"folder", "\"string\"", false, true, false, false},
      {"project", "\"string\"", true, false, false, false},
      {"values", "[\"map\",\"string\"]", false, false, true, true},
  };
  ASSERT_EQ(secrets.block().attributes_size(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto& a = secrets.block().attributes(i);
    EXPECT_EQ(a.name(), want[i].name);
    EXPECT_EQ(a.type(), want[i].type) << a.name();
    EXPECT_EQ(a.required(), want[i].required) << a.name();
    EXPECT_EQ(a.optional(), want[i].optional) << a.name();
    EXPECT_EQ(a.computed(), want[i].computed) << a.name();
    EXPECT_EQ(a.sensitive(), want[i].sensitive) << a.name();
    EXPECT_EQ(a.description_kind(), tfplugin6::MARKDOWN) << a.name();
  }
}

TEST_F(ProviderSocketTest, ReadDataSourceReturnsTheResolvedSecrets) {
  LoopbackListener server;
  ASSERT_TRUE(server.ok());
  // Served from a second thread because read() blocks until the answer is there. serveOnce answers
  // a single connection, so the test relies on configure opening none.
  std::thread serving([&] { server.serveOnce(resolveAnswer("DB_PASS", kSecretValue)); });
  configure(server.endpoint());
  tfplugin6::ReadDataSource::Response response = read();
  // Joined before the first ASSERT of this body that could return, because destroying a thread
  // that is still joinable ends the program.
  serving.join();

  ASSERT_EQ(response.diagnostics_size(), 0) << response.diagnostics(0).detail();
  ASSERT_TRUE(response.has_state());
  base::Result<Value> state = decodeMsgpack(response.state().msgpack(), kSecretsType);
  ASSERT_TRUE(state.ok()) << state.error();
  // A finished read must leave nothing unknown: values was null in the request and is now filled
  // in, while folder stays null as it was configured.
  EXPECT_TRUE(state->isWhollyKnown());
  EXPECT_TRUE(*state->attribute("project") == Value::string("shop"));
  EXPECT_TRUE(state->attribute("folder")->isNull());
  EXPECT_TRUE(*state->attribute("values") ==
              Value::map(Type::string(), {{"DB_PASS", Value::string(kSecretValue)}}).value());
}

TEST_F(ProviderSocketTest, StopProviderEndsAReadInFlight) {
  LoopbackListener silent;  // accepts, never answers
  ASSERT_TRUE(silent.ok());
  configure(silent.endpoint());
  // The future of std::async waits in its destructor, so a test that ends early still waits for
  // the read, which its 30 s deadline bounds.
  auto pending = std::async(std::launch::async, [&] { return read(); });
  // Waiting for the connection makes sure the read is under way; a stop sent earlier might find
  // nothing to cancel.
  ASSERT_GE(silent.accept(20s), 0) << "the read never reached the server";

  const auto stopSent = std::chrono::steady_clock::now();
  tfplugin6::StopProvider::Response stop;
  ASSERT_TRUE(stub_->StopProvider(context().get(), {}, &stop).ok());
  EXPECT_EQ(stop.error(), "");

  // Generous bound: the read must give up on its own, not wait for the server.
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  // 15 s is half of the deadline that context() sets, so the read cannot have ended merely because
  // the client's own time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopSent, 15s);
  tfplugin6::ReadDataSource::Response response = pending.get();
  // The cancelled read still returns a response with an error diagnostic; read() has already
  // checked that the call itself was OK.
  ASSERT_GE(response.diagnostics_size(), 1);
  EXPECT_EQ(response.diagnostics(0).severity(), tfplugin6::Diagnostic::ERROR);
  EXPECT_EQ(response.diagnostics(0).summary(), "zelk request failed");

  // The provider keeps serving after a stop.
  tfplugin6::GetProviderSchema::Response schema;
  EXPECT_TRUE(stub_->GetProviderSchema(context().get(), {}, &schema).ok());
}

TEST_F(ProviderSocketTest, ConfigureWithoutEnvironmentReportsWhatIsMissing) {
  // Null, unknown and empty are three ways of having no value, and without the environment
  // variables each must be reported as missing.
  const Value none = Value::null(Type::string());
  const Value unknown = Value::unknown(Type::string());
  const Value empty = Value::string("");
  const Value endpoint = Value::string("http://127.0.0.1:9");
  const Value token = Value::string(kToken);
  // The order counts, since the lists are compared whole: the endpoint is reported before the
  // token.
  const std::vector<std::string> both{"Missing endpoint", "Missing token"};
  struct Case {
    const char* name;
    Value endpoint, token;
    std::vector<std::string> want;
  } cases[] = {
      {"neither", none, none, both},
      {"both empty", empty, empty, both},
      {"both unknown", unknown, unknown, both},
      {"endpoint only", endpoint, none, {"Missing token"}},
      {"token only", none, token, {"Missing endpoint"}},
      {"both", endpoint, token, {}},
  };
  // All cases configure the same process, so they also show that nothing is remembered: "token
  // only" must report a missing endpoint although the case before it supplied one.
  for (const Case& c : cases) {
    EXPECT_EQ(configure(c.endpoint, c.token), c.want) << c.name;
  }

  // A configuration Terraform cannot know yet validates cleanly.
  tfplugin6::ValidateProviderConfig::Request request;
  // The same unknown values that ConfigureProvider reports as missing above must pass validation
  // without diagnostics.
  request.mutable_config()->set_msgpack(encodeMsgpack(
      Value::object(kProviderType, {{"endpoint", unknown}, {"token", unknown}}).value()));
  tfplugin6::ValidateProviderConfig::Response response;
  ASSERT_TRUE(stub_->ValidateProviderConfig(context().get(), request, &response).ok());
  EXPECT_EQ(response.diagnostics_size(), 0);
}

// The process starts with ZELK_ENDPOINT and ZELK_TOKEN set.
class ProviderWithEnvironmentTest : public ProviderSocketTest {
 protected:
  // SetUp calls this once the members below exist, so the port of fromEnvironment_ is already
  // known when the process is launched.
  std::map<std::string, std::string> environment() const override {
    return {{"ZELK_ENDPOINT", fromEnvironment_.endpoint()}, {"ZELK_TOKEN", "env-token-value"}};
  }
  LoopbackListener fromEnvironment_;
  LoopbackListener fromConfiguration_;
};

TEST_F(ProviderWithEnvironmentTest, EnvironmentFillsInAndConfigurationWins) {
  ASSERT_TRUE(fromEnvironment_.ok() && fromConfiguration_.ok());
  const Value none = Value::null(Type::string());
  // Each way of leaving the settings open must fall back to the environment, so none gives a
  // diagnostic here, unlike in the test without the variables.
  for (const Value& open : {none, Value::string(""), Value::unknown(Type::string())}) {
    EXPECT_EQ(configure(open, open), std::vector<std::string>{});
  }

  // Nothing configured: the environment's endpoint and token are used.
  std::string request;
  // The thread writes request, so the test may look at it only after the join.
  std::thread serving([&] { request = fromEnvironment_.serveOnce(resolveAnswer("FROM", "env")); });
  ASSERT_EQ(configure(none, none), std::vector<std::string>{});
  tfplugin6::ReadDataSource::Response response = read();
  // The join also has to come before serving is assigned again below, because assigning to a
  // thread that is still joinable ends the program.
  serving.join();
  ASSERT_EQ(response.diagnostics_size(), 0) << response.diagnostics(0).detail();
  EXPECT_NE(request.find("Bearer env-token-value"), std::string::npos);
  base::Result<Value> state = decodeMsgpack(response.state().msgpack(), kSecretsType);
  ASSERT_TRUE(state.ok()) << state.error();
  // The value under FROM tells which listener answered: "env" here, "configuration" in the second
  // half.
  EXPECT_EQ(state->attribute("values")->entries().at("FROM").text(), "env");

  // A configured endpoint and token win over the environment.
  serving = std::thread(
      [&] { request = fromConfiguration_.serveOnce(resolveAnswer("FROM", "configuration")); });
  // Configures the same process again while its environment variables are still set, so the read
  // has to go to the other listener with the other token.
  configure(fromConfiguration_.endpoint());
  response = read();
  serving.join();
  ASSERT_EQ(response.diagnostics_size(), 0) << response.diagnostics(0).detail();
  EXPECT_NE(request.find(std::string("Bearer ") + kToken), std::string::npos);
  state = decodeMsgpack(response.state().msgpack(), kSecretsType);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->attribute("values")->entries().at("FROM").text(), "configuration");
}

}  // namespace
}  // namespace zelk::proto6
