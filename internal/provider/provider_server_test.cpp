// The zelk provider served by the framework's server logic, as the protocol
// layer drives it: configure, validate, read, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/framework/server.h"
#include "internal/framework/testing/read_blocking.h"
#include "internal/httpclient/testing/delivery.h"
#include "internal/httpclient/testing/test_server.h"
#include "internal/provider/provider.h"
#include "internal/provider/testing/zelk_environment.h"

namespace zelk::provider {
namespace {

using framework::Value;
using httpclient::testing::Fault;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

// Ignores the requested type and hands back a copy of `value`, so the value must already fit the
// schema it is used with. The copy lives in the decoder, which can therefore outlast the argument.
framework::ConfigDecoder returning(Value value) {
  return [value](const framework::Type&) -> base::Result<Value> { return value; };
}

// Each test gets its own server around a fresh provider, so what one test configures does not
// carry over to the next.
class ServedProvider : public testing::WithoutZelkEnvironment {
 protected:
  // No provider block: the configuration is a null object.
  framework::Diagnostics configureFromEnvironment() {
    // With a null object both settings can come only from ZELK_ENDPOINT and ZELK_TOKEN, so a test
    // picks its client by setting these before the call.
    return server_.configureProvider(*base::Context::background(),
                                     returning(Value::null(providerType())), "1.9.0", false);
  }
  // Object types are taken from the published schemas instead of being written out here, so the
  // test values are typed as the server expects them.
  framework::Type providerType() const { return server_.schemas().provider.objectType(); }
  framework::Type secretsType() const {
    return server_.schemas().dataSources.at("zelk_secrets").objectType();
  }
  // The four names must match the data source schema, so a schema change needs a change here too.
  // `values` starts as null because the read is what fills it; after a failed read the tests
  // expect this same object back.
  Value secretsConfig(Value project, Value folder) const {
    return Value::object(secretsType(),
                         {{"project", std::move(project)},
                          {"environment", Value::string("prod")},
                          {"folder", std::move(folder)},
                          {"values", Value::null(framework::Type::map(framework::Type::string()))}})
        .value();
  }

  // A read through the non-blocking entry point, waited for here; counts
  // the calls of its `done`, which must stay at one.
  framework::ProviderServer::ReadResult readAsync(const Value& config, std::atomic<int>& calls) {
    // A std::promise cannot be copied, so the callback holds it through a shared_ptr. `calls` is
    // captured by reference and must outlive the read.
    auto ended = std::make_shared<std::promise<framework::ProviderServer::ReadResult>>();
    server_.readDataSource(server_.newCallContext(), "zelk_secrets", returning(config),
                           [ended, &calls](framework::ProviderServer::ReadResult result) {
                             // Setting a promise a second time throws, so only the first call
                             // delivers the result; a further one is just counted and shows in the
                             // caller's check of `calls`.
                             if (++calls == 1) ended->set_value(std::move(result));
                           });
    auto answer = ended->get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return answer.get();
  }

  // New returns a factory; the second pair of parentheses calls it to make the provider that the
  // server takes.
  framework::ProviderServer server_{New("test")()};
};

TEST_F(ServedProvider, PublishesSchemasAndTypeNames) {
  EXPECT_EQ(server_.providerTypeName(), "zelk");
  EXPECT_TRUE(server_.schemas().diagnostics.empty());
  ASSERT_EQ(server_.schemas().dataSources.size(), 1u);
  EXPECT_TRUE(server_.schemas().resources.empty());
  const auto& attributes = server_.schemas().dataSources.at("zelk_secrets").attributes;
  // The four attributes are expected in name order: environment, folder, project, values. Checking
  // indexes 0 and 3 pins both ends.
  ASSERT_EQ(attributes.size(), 4u);
  EXPECT_EQ(attributes[0].name, "environment");
  EXPECT_EQ(attributes[3].name, "values");
}

// Goes through the calls in the protocol's order on one server: validate, configure from the
// environment, then read.
TEST_F(ServedProvider, ConfigureValidateRead) {
  TestServer zelk([](const RecordedRequest& r) {
    // Anything but the configured token gets a 401, so a successful read also shows that
    // ZELK_TOKEN reached the request as a bearer token.
    if (r.header("Authorization") != "Bearer env-token") return Reply::text(401, "unauthorized");
    return Reply::text(200, R"({"secrets":{"DB_PASS":"hunter2"}})");
  });
  ASSERT_TRUE(zelk.started()) << zelk.error();

  // Validation runs before the provider is configured.
  EXPECT_TRUE(server_
                  .validateDataResourceConfig(
                      *base::Context::background(), "zelk_secrets",
                      returning(secretsConfig(Value::string("shop"),
                                              Value::null(framework::Type::string()))))
                  .empty());

  // The URL is known only once the test server runs, and Configure reads the environment when
  // called, so these lines must stand between the two.
  setenv("ZELK_ENDPOINT", zelk.url().c_str(), 1);
  setenv("ZELK_TOKEN", "env-token", 1);
  ASSERT_TRUE(configureFromEnvironment().empty());

  // An empty folder is a given value, unlike a null one, and must come back in the state as "" and
  // not as null.
  const Value config = secretsConfig(Value::string("shop"), Value::string(""));
  const auto result = framework::testing::readDataSourceBlocking(
      server_, *base::Context::background(), "zelk_secrets", returning(config));
  ASSERT_TRUE(result.diagnostics.empty()) << result.diagnostics[0].detail;
  ASSERT_TRUE(result.state.has_value());
  EXPECT_EQ(*result.state->attribute("folder"), Value::string(""));
  EXPECT_EQ(*result.state->attribute("values"),
            Value::map(framework::Type::string(), {{"DB_PASS", Value::string("hunter2")}}).value());
}

// With neither variable set, configure reports both problems in one go, endpoint first, and a
// later read has no client to work with.
TEST_F(ServedProvider, FailedConfigureLeavesReadsUnconfigured) {
  const framework::Diagnostics configured = configureFromEnvironment();
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0].summary, "Missing endpoint");
  EXPECT_EQ(configured[1].summary, "Missing token");

  const Value config = secretsConfig(Value::string("shop"), Value::null(framework::Type::string()));
  const auto result = framework::testing::readDataSourceBlocking(
      server_, *base::Context::background(), "zelk_secrets", returning(config));
  ASSERT_EQ(result.diagnostics.size(), 1u);
  EXPECT_EQ(result.diagnostics[0].summary, "Unconfigured zelk client");
  ASSERT_TRUE(result.state.has_value());
  // A failed read returns the configuration unchanged as its state, so `values` is still null.
  EXPECT_EQ(*result.state, config);
}

// Sends the same configuration through both entry points and requires equal state and diagnostics,
// then checks the non-blocking result against the case.
TEST_F(ServedProvider, NonBlockingReadAnswersAsTheBlockingOne) {
  // The handler reads this through a reference, so each pass changes the server's answer by
  // assigning here before its reads begin. It is declared before the server so that it outlives
  // it.
  Reply reply;
  TestServer zelk([&reply](const RecordedRequest&) { return reply; });
  ASSERT_TRUE(zelk.started()) << zelk.error();
  // The port comes from a server that ends with the inner block, so a connection to it is refused.
  int closedPort;
  {
    TestServer closed;
    ASSERT_TRUE(closed.started()) << closed.error();
    closedPort = closed.port();
  }
  const std::string token = "s3cr3t-token";
  const struct {
    const char* name;
    std::string endpoint;  // empty: the provider is left unconfigured
    Reply reply;
    const char* summary;  // nullptr for success
  } cases[] = {
      {"secrets", zelk.url(), Reply::text(200, R"({"secrets":{"A":"1"}})"), nullptr},
      {"server error", zelk.url(), Reply::text(500, "boom"), "zelk returned an error"},
      {"invalid response", zelk.url(), Reply::text(200, R"({"secrets":[]})"), "invalid response"},
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(closedPort),
       {},
       "zelk request failed"},
      {"request build failed", "127.0.0.1:1", {}, "request build failed"},
      {"unconfigured", "", {}, "Unconfigured zelk client"},
  };
  // All cases reconfigure the same server. The unconfigured case comes last, after successful
  // configurations, so it also shows that a failed configure does not leave the earlier client in
  // use.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    setEnv("ZELK_ENDPOINT", c.endpoint.empty() ? std::nullopt : std::optional(c.endpoint));
    setenv("ZELK_TOKEN", token.c_str(), 1);
    // The diagnostics are not checked here because the unconfigured case is meant to fail at this
    // point; the reads below show the effect.
    configureFromEnvironment();
    const Value config = secretsConfig(Value::string("shop"), Value::string("/db"));

    const auto blocking = framework::testing::readDataSourceBlocking(
        server_, *base::Context::background(), "zelk_secrets", returning(config));
    std::atomic<int> calls{0};
    const auto result = readAsync(config, calls);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(result.state, blocking.state);
    // Copied into vectors to compare the two lists element by element, order included.
    EXPECT_EQ(
        std::vector<framework::Diagnostic>(result.diagnostics.begin(), result.diagnostics.end()),
        std::vector<framework::Diagnostic>(blocking.diagnostics.begin(),
                                           blocking.diagnostics.end()));
    ASSERT_TRUE(result.state.has_value());
    if (c.summary == nullptr) {
      EXPECT_TRUE(result.diagnostics.empty()) << result.diagnostics[0].detail;
      EXPECT_EQ(*result.state->attribute("values"),
                Value::map(framework::Type::string(), {{"A", Value::string("1")}}).value());
    } else {
      ASSERT_EQ(result.diagnostics.size(), 1u);
      EXPECT_EQ(result.diagnostics[0].summary, c.summary);
      // The token must not turn up in a message shown to the user, whichever step failed.
      EXPECT_EQ(result.diagnostics[0].detail.find(token), std::string::npos);
      EXPECT_EQ(*result.state, config);
    }
  }
}

// Stopped before the answer's headers, the read fails as cancelled; once
// they are in, the body ends where it is and is decoded as it stands.
TEST_F(ServedProvider, StopEndsReadOnStalledServerOnce) {
  const Value config = secretsConfig(Value::string("shop"), Value::null(framework::Type::string()));
  // `detailEnd` is compared with the end of the message only, so the text in front of it may vary.
  struct Stage {
    const char* name;
    Fault fault;
    const char* summary;
    const char* detailEnd;
  };
  const Stage stages[] = {
      {"before the headers", Fault::kStallBeforeHeaders, "zelk request failed",
       base::Context::kCancelledText},
      {"while the body arrives", Fault::kStallAfterBody, "invalid response",
       "unexpected end of JSON input"},
  };
  // Each stage runs once per entry point, with a new server and a new configuration each time,
  // four passes in all.
  for (const Stage& stage : stages) {
    for (const bool blocking : {true, false}) {
      SCOPED_TRACE(std::string(stage.name) + (blocking ? ", blocking" : ", non-blocking"));
      TestServer zelk([&](const RecordedRequest&) {
        Reply r = Reply::text(200, R"({"secrets":{"A":"1"}})");
        r.fault = stage.fault;
        // The first twelve bytes of the body are {"secrets":{ and so leave the object open.
        // Decoding what has arrived then fails with "unexpected end of JSON input".
        r.faultAfterBytes = 12;
        return r;
      });
      ASSERT_TRUE(zelk.started()) << zelk.error();
      setenv("ZELK_ENDPOINT", zelk.url().c_str(), 1);
      setenv("ZELK_TOKEN", "s3cr3t-token", 1);
      ASSERT_TRUE(configureFromEnvironment().empty());

      std::atomic<int> calls{0};
      auto ended = std::make_shared<std::promise<framework::ProviderServer::ReadResult>>();
      // Both entry points report through this callback, so the same checks serve either. As in
      // readAsync, only the first call may set the promise.
      auto end = [ended, &calls](framework::ProviderServer::ReadResult result) {
        if (++calls == 1) ended->set_value(std::move(result));
      };
      // The context is made by the server so that stopProvider() can end this call, and it is made
      // before the stop. The blocking read is given it as well.
      auto ctx = server_.newCallContext();
      // The non-blocking read too on a thread of its own, as long as the
      // HTTP client's start() may still wait.
      auto caller = std::async(std::launch::async, [&] {
        if (blocking)
          return end(framework::testing::readDataSourceBlocking(server_, *ctx, "zelk_secrets",
                                                                returning(config)));
        server_.readDataSource(ctx, "zelk_secrets", returning(config), end);
      });
      // The stop has to find the read waiting on the stalled server; sent earlier, it would end
      // the read at some other point.
      EXPECT_TRUE(zelk.waitForStalls(1));
      // What the server sent is in the client's hands.
      EXPECT_TRUE(httpclient::testing::waitForDelivered(zelk.port(), std::chrono::seconds(10)));
      // Comes only after both waits. A stop that overtook the headers would give the cancelled
      // error in the body stage too, where a decoding error is expected.
      server_.stopProvider();
      auto answer = ended->get_future();
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      const auto result = answer.get();
      // Released only once the answer is in, so it is the stop that ended the read and not the
      // server carrying on.
      zelk.releaseStalls();
      // Joins the caller's thread before `calls` is checked and before the locals it refers to go
      // away. It also rethrows an exception from that thread.
      caller.get();
      EXPECT_EQ(calls.load(), 1);
      ASSERT_EQ(result.diagnostics.size(), 1u);
      EXPECT_EQ(result.diagnostics[0].summary, stage.summary);
      const std::string& detail = result.diagnostics[0].detail;
      // Needed before the substr below: with a shorter detail the subtraction would wrap around
      // and substr would throw.
      ASSERT_GE(detail.size(), std::strlen(stage.detailEnd)) << detail;
      EXPECT_EQ(detail.substr(detail.size() - std::strlen(stage.detailEnd)), stage.detailEnd)
          << detail;
      EXPECT_EQ(detail.find("s3cr3t"), std::string::npos);
      EXPECT_EQ(*result.state, config);
    }
  }
}

TEST_F(ServedProvider, ConcurrentReadsEachGetTheirOwnAnswer) {
  TestServer zelk([](const RecordedRequest& r) {
    // Echo the query, so an answer handed to the wrong read shows.
    return Reply::text(200, R"({"secrets":{"query":")" + r.rawQuery + R"("}})");
  });
  ASSERT_TRUE(zelk.started()) << zelk.error();
  setenv("ZELK_ENDPOINT", zelk.url().c_str(), 1);
  setenv("ZELK_TOKEN", "t", 1);
  ASSERT_TRUE(configureFromEnvironment().empty());

  // Runs on many threads at once. Each call builds its own configuration and call context, and
  // shares just the configured server.
  auto readProject = [&](const std::string& project) {
    const Value config =
        secretsConfig(Value::string(project), Value::null(framework::Type::string()));
    auto ctx = server_.newCallContext();
    return framework::testing::readDataSourceBlocking(server_, *ctx, "zelk_secrets",
                                                      returning(config));
  };
  constexpr int kReads = 50;
  std::vector<std::future<framework::ProviderServer::ReadResult>> reads;
  for (int i = 0; i < kReads; ++i) {
    // std::launch::async gives each read a thread; without it the library may put the call off
    // until get(), and the reads would run one after another.
    reads.push_back(std::async(std::launch::async, readProject, "p" + std::to_string(i)));
  }
  for (int i = 0; i < kReads; ++i) {
    // Future i belongs to project p<i>, so for i = 7 the echoed query must be
    // "env=prod&project=p7". The folder is null and therefore left out.
    const auto result = reads[i].get();
    ASSERT_TRUE(result.diagnostics.empty()) << result.diagnostics[0].detail;
    EXPECT_EQ(*result.state->attribute("values"),
              Value::map(framework::Type::string(),
                         {{"query", Value::string("env=prod&project=p" + std::to_string(i))}})
                  .value());
  }

  // Later reads reuse a pooled connection instead of opening new ones.
  const int opened = zelk.connectionCount();
  // These run one at a time, so a connection left idle by the reads above can serve each of them
  // and the count stays the same.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(readProject("again").diagnostics.empty());
  EXPECT_EQ(zelk.connectionCount(), opened);
}

}  // namespace
}  // namespace zelk::provider
