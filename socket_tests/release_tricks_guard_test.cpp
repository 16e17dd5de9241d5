// The static provider seen from outside, for what its release tricks must
// not change: launched as Terraform launches it, spoken to over its socket
// with mutual TLS. Every check is a call and its outcome, not a list of
// what the server registers, so it holds whatever gRPC server the provider
// is built on.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/framework/type.h"
#include "internal/framework/value.h"
#include "internal/httpclient/testing/hostile_server.h"
#include "internal/plugin/testing/plugin_harness.h"
#include "internal/proto6/dynamic_value_codec.h"
#include "internal/release_tricks/tls_object_cache.h"
#include "socket_tests/launched_provider.h"
#include "socket_tests/wire_types.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::plugin {
namespace {

using framework::Type;
using framework::Value;
using httpclient::testing::HostileServer;
using testing::PluginProcess;
using namespace std::chrono_literals;

constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;  // the provider's, each way

class ReleaseTricksGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<socket_tests::LaunchedProvider> launched =
        socket_tests::launchProvider({{"TF_LOG_SDK", "trace"}});
    ASSERT_TRUE(launched.ok()) << launched.error();
    process_ = std::move(launched->process);
    stub_ = std::move(launched->stub);
  }

  void TearDown() override {
    if (process_) socket_tests::expectCleanShutdown(*process_);
  }

  static std::unique_ptr<grpc::ClientContext> context(std::chrono::milliseconds timeout = 60s) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + timeout);
    return c;
  }

  void expectServing() {
    ASSERT_FALSE(process_->waitExit(0ms).has_value()) << "the provider exited";
    tfplugin6::GetProviderSchema::Response schema;
    const grpc::Status status = stub_->GetProviderSchema(context().get(), {}, &schema);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(schema.data_source_schemas().size(), 1u);
  }

  void configure(const std::string& endpoint) {
    tfplugin6::ConfigureProvider::Request request;
    request.mutable_config()->set_msgpack(proto6::encodeMsgpack(
        Value::object(socket_tests::providerConfigType(),
                      {{"endpoint", Value::string(endpoint)}, {"token", Value::string("t")}})
            .value()));
    tfplugin6::ConfigureProvider::Response response;
    ASSERT_TRUE(stub_->ConfigureProvider(context().get(), request, &response).ok());
    ASSERT_EQ(response.diagnostics_size(), 0);
  }

  grpc::Status read(std::chrono::milliseconds timeout, tfplugin6::ReadDataSource::Response& out) {
    tfplugin6::ReadDataSource::Request request;
    request.set_type_name("zelk_secrets");
    request.mutable_config()->set_msgpack(
        proto6::encodeMsgpack(Value::object(socket_tests::secretsType(),
                                            {{"environment", Value::string("prod")},
                                             {"folder", Value::null(Type::string())},
                                             {"project", Value::string("P")},
                                             {"values", Value::null(Type::map(Type::string()))}})
                                  .value()));
    return stub_->ReadDataSource(context(timeout).get(), request, &out);
  }

  std::unique_ptr<PluginProcess> process_;
  std::unique_ptr<tfplugin6::Provider::Stub> stub_;
};

TEST_F(ReleaseTricksGuard, MessagesUpToTheLimitAreTakenAndLargerOnesRefused) {
  struct Case {
    const char* name;
    std::size_t bytes;  // of the config's msgpack
    grpc::StatusCode want;
  };
  const Case cases[] = {
      // Over gRPC's default of 4 MiB: the provider's own limit applies.
      {"8 MiB", std::size_t{8} << 20, grpc::StatusCode::OK},
      {"over the limit", kMaxMessageBytes + 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Case& c : cases) {
    tfplugin6::ValidateProviderConfig::Request request;
    request.mutable_config()->mutable_msgpack()->assign(c.bytes, '\xc1');  // never valid
    tfplugin6::ValidateProviderConfig::Response response;
    const grpc::Status status = stub_->ValidateProviderConfig(context().get(), request, &response);
    EXPECT_EQ(status.error_code(), c.want) << c.name << ": " << status.error_message();
    if (status.ok()) {
      EXPECT_GE(response.diagnostics_size(), 1) << c.name;
    }
    expectServing();
  }
}

TEST_F(ReleaseTricksGuard, AReadPastItsDeadlineEndsAndDropsItsRequest) {
  HostileServer server;
  ASSERT_TRUE(server.started()) << server.error();
  configure(server.endpoint("stall-headers"));
  tfplugin6::ReadDataSource::Response response;
  const auto start = std::chrono::steady_clock::now();
  const grpc::Status status = read(1s, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(server.acceptedCount(), 1);
  // The provider learns the call is over and gives up the stalled request.
  EXPECT_TRUE(server.waitForOpen(0, 10s)) << "the request outlived its call";

  configure(server.endpoint("ok"));
  const grpc::Status again = read(60s, response);
  ASSERT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(response.diagnostics_size(), 0);
  expectServing();
}

// The provider hands gRPC the client certificate, its key and its
// certificate as PEM text; gRPC must get them from memory instead of
// parsing them again, and a record says how many of its reads were.
TEST_F(ReleaseTricksGuard, GrpcTakesTheTlsObjectsFromMemory) {
#ifndef ZELK_TLS_OBJECT_CACHE
  GTEST_SKIP() << "this build links no TLS object cache";
#endif
  ASSERT_TRUE(process_->waitForStderr(kTlsObjectsRecord, 10s)) << process_->stderrText();
  std::istringstream lines(process_->stderrText());
  nlohmann::json record;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kTlsObjectsRecord) != std::string::npos) record = nlohmann::json::parse(line);
  }
  ASSERT_TRUE(record.is_object());
  // Three objects: the client certificate, the server key and certificate.
  EXPECT_GE(record.value(kAnsweredReadsField, 0), 3) << record.dump();
  EXPECT_EQ(record.value(kUnreadObjectsField, -1), 0) << record.dump();
  expectServing();  // over the mutual TLS built from those objects
}

}  // namespace
}  // namespace zelk::plugin
