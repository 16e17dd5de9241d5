// The provider binary against an HTTP/2 zelk server behind a load balancer
// that recycles connections, and against a certificate that names its host
// only in the Common Name: launched as Terraform launches it, spoken to over
// its socket with mutual TLS.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/framework/type.h"
#include "internal/framework/value.h"
#include "internal/httpclient/testing/h2_server.h"
#include "internal/httpclient/testing/test_ca.h"
#include "internal/httpclient/testing/test_server.h"
#include "internal/plugin/testing/plugin_harness.h"
#include "internal/proto6/dynamic_value_codec.h"
#include "socket_tests/launched_provider.h"
#include "socket_tests/wire_types.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::provider {
namespace {

using framework::Type;
using framework::Value;
using httpclient::testing::H2Server;
using httpclient::testing::TestCa;
using namespace std::chrono_literals;

// Sent with each configuration and searched for in the plugin's stderr at the end, so it has to be
// a text that no ordinary log line would contain.
constexpr const char* kToken = "tok-field-not-for-logs";

const Type& kSecretsType = socket_tests::secretsType();
const Type& kProviderType = socket_tests::providerConfigType();

// The plugin, trusting `ca`, with no proxy.
struct Plugin {
  // Launches in the constructor, which cannot stop a test. Each test therefore asserts
  // launched.ok() before it calls configure or read, because both dereference launched without a
  // check.
  explicit Plugin(const TestCa& ca)
      : launched(socket_tests::launchProvider(
            {{"SSL_CERT_DIR", std::nullopt}, {"SSL_CERT_FILE", ca.caFile()}})) {}
  // Runs even when an ASSERT ended the test early. The shutdown comes first, so the stderr
  // searched for the token also covers what the plugin wrote while stopping.
  ~Plugin() {
    if (launched) {
      socket_tests::expectCleanShutdown(*launched->process);
      EXPECT_EQ(launched->process->stderrText().find(kToken), std::string::npos);
    }
  }

  // gRPC allows a ClientContext to serve one call only, so each call takes a new one. The deadline
  // turns a hung plugin into a failed status.
  static std::unique_ptr<grpc::ClientContext> context() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
  }

  // An ASSERT here leaves only this function; the test carries on, marked as failed.
  void configure(const std::string& endpoint) {
    tfplugin6::ConfigureProvider::Request request;
    request.mutable_config()->set_msgpack(
        proto6::encodeMsgpack(Value::object(kProviderType, {{"endpoint", Value::string(endpoint)},
                                                            {"token", Value::string(kToken)}})
                                  .value()));
    tfplugin6::ConfigureProvider::Response response;
    ASSERT_TRUE(launched->stub->ConfigureProvider(context().get(), request, &response).ok());
    ASSERT_EQ(response.diagnostics_size(), 0);
  }

  // The PATH secret the H2 server answers with, or the first diagnostic.
  std::string read(const std::string& project) {
    tfplugin6::ReadDataSource::Request request;
    request.set_type_name("zelk_secrets");
    request.mutable_config()->set_msgpack(proto6::encodeMsgpack(
        Value::object(kSecretsType, {{"environment", Value::string("prod")},
                                     {"folder", Value::null(Type::string())},
                                     {"project", Value::string(project)},
                                     {"values", Value::null(Type::map(Type::string()))}})
            .value()));
    tfplugin6::ReadDataSource::Response response;
    grpc::Status status = launched->stub->ReadDataSource(context().get(), request, &response);
    // Failures come back as text in place of the secret, so one string comparison in the caller
    // covers every way a read can end, and worker threads need no assertions of their own.
    if (!status.ok()) return "RPC failed: " + status.error_message();
    if (response.diagnostics_size() > 0) {
      return response.diagnostics(0).summary() + ": " + response.diagnostics(0).detail();
    }
    base::Result<Value> state = proto6::decodeMsgpack(response.state().msgpack(), kSecretsType);
    if (!state) return "<undecodable state>";
    const Value* values = state->attribute("values");
    if (values == nullptr || values->isNull()) return "<no map>";
    auto it = values->entries().find("PATH");
    return it == values->entries().end() ? "<absent>" : it->second.text();
  }

  base::Result<socket_tests::LaunchedProvider> launched;
};

TEST(Http2FieldSuite, NoReadFailsWhenTheServerRecyclesConnections) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  H2Server server(
      {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile(), .goawayAfter = 5});
  ASSERT_TRUE(server.started()) << server.error();
  // Declared after the server and so destroyed before it: the plugin shuts down while its peer is
  // still up.
  Plugin plugin(ca);
  ASSERT_TRUE(plugin.launched.ok()) << plugin.launched.error();
  plugin.configure(server.url());

  constexpr int kReads = 100;
  // Hands out each project number once. A worker stops at the first number of 100 or more, so with
  // ten workers the counter ends at 110.
  std::atomic<int> next{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < kReads; i = next++) {
        const std::string project = "P" + std::to_string(i);
        const std::string got = plugin.read(project);
        // The secret repeats the path the server saw, for example
        // /api/resolve?env=prod&project=P7, so an answer delivered to the wrong concurrent read
        // shows up as a mismatch.
        if (got != "/api/resolve?env=prod&project=" + project) {
          std::lock_guard lock(mutex);
          failures.push_back(project + ": " + got);
        }
      }
    });
  }
  // After the joins nothing else touches failures, so it is read below without the mutex.
  for (auto& worker : workers) worker.join();
  // The message is built only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kReads
                                << " failed, first: " << failures.front();
  // With goawayAfter at 5, 100 reads should need at least 100 / 5 = 20 connections. Fewer would
  // mean that the recycling this test is about did not take place.
  EXPECT_GE(server.connectionCount(), kReads / 5);
}

TEST(Http2FieldSuite, RefusesACertificateNamingItsHostOnlyInTheCommonName) {
  // The plugin trusts this CA, so an unknown issuer cannot be the reason for the refusal; only the
  // way the certificate names its host is left.
  TestCa ca({"localhost"}, TestCa::Naming::kCommonNameOnly);
  ASSERT_TRUE(ca.ok()) << ca.error();
  httpclient::testing::TestServer server(
      [](const httpclient::testing::RecordedRequest&) {
        return httpclient::testing::Reply::text(200, "{\"secrets\":{}}");
      },
      {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  ASSERT_TRUE(server.started()) << server.error();
  Plugin plugin(ca);
  ASSERT_TRUE(plugin.launched.ok()) << plugin.launched.error();
  plugin.configure(server.urlFor("localhost"));
  const std::string got = plugin.read("P");
  EXPECT_EQ(got, "zelk request failed: Get \"" +
                     server.urlFor("localhost", "/api/resolve?env=prod&project=P") +
                     "\": tls: failed to verify certificate: x509: certificate relies on legacy "
                     "Common Name field, use SANs instead");
  // Verification fails during the TLS handshake, before any HTTP request is sent, so the token
  // does not reach the server either.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace zelk::provider
