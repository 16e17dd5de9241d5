// The provider binary against hostile zelk servers: launched as Terraform
// launches it, spoken to over its socket with mutual TLS, reading from the
// loopback HostileServer. Each case ends with the right secrets or with one
// diagnostic, the plugin still serving, and its peak RSS under a bound.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "internal/framework/type.h"
#include "internal/framework/value.h"
#include "internal/httpclient/testing/delivery.h"
#include "internal/httpclient/testing/hostile_server.h"
#include "internal/plugin/testing/plugin_harness.h"
#include "internal/proto6/dynamic_value_codec.h"
#include "socket_tests/launched_provider.h"
#include "socket_tests/wire_types.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::provider {
namespace {

using framework::Type;
using framework::Value;
using httpclient::testing::HostileServer;
using plugin::testing::PluginProcess;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-hostile-not-for-logs";

// Peak RSS allowed to the plugin in any one case. The body limit is 64 MiB;
// the rest is the process itself and the copies a large answer takes on its
// way into the state. The sanitizer build keeps freed memory in quarantine
// and shadows every byte, so it gets more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakRssBoundKiB = 1024 * 1024;
#else
constexpr long kPeakRssBoundKiB = 320 * 1024;
#endif

const Type& kSecretsType = socket_tests::secretsType();
const Type& kProviderType = socket_tests::providerConfigType();

struct ReadOutcome {
  std::vector<std::pair<std::string, std::string>> diagnostics;  // summary, detail
  std::optional<Value> values;                                   // when no diagnostic
};

// VmHWM of a process, in KiB; -1 when unreadable.
long peakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts a new peak (VmHWM) for the process.
void resetPeakRss(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

class HostileServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HostileServer;
    base::Result<socket_tests::LaunchedProvider> launched = socket_tests::launchProvider();
    ASSERT_TRUE(launched.ok()) << launched.error();
    process_ = launched->process.release();
    stub_ = launched->stub.release();
  }

  static void TearDownTestSuite() {
    if (process_ != nullptr) {
      socket_tests::expectCleanShutdown(*process_);
      EXPECT_EQ(process_->stderrText().find(kToken), std::string::npos);
    }
    delete server_;
    delete stub_;
    delete process_;
  }

  void SetUp() override {
    ASSERT_NE(process_, nullptr);
    ASSERT_TRUE(server_->started()) << server_->error();
  }

  static std::unique_ptr<grpc::ClientContext> context() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
  }

  // `pause`: the case's own (see hostile_server.h) unless given.
  static void configure(const std::string& kase,
                        std::optional<std::chrono::milliseconds> pause = std::nullopt) {
    const std::string endpoint = pause ? server_->endpoint(kase, *pause) : server_->endpoint(kase);
    tfplugin6::ConfigureProvider::Request request;
    request.mutable_config()->set_msgpack(
        proto6::encodeMsgpack(Value::object(kProviderType, {{"endpoint", Value::string(endpoint)},
                                                            {"token", Value::string(kToken)}})
                                  .value()));
    tfplugin6::ConfigureProvider::Response response;
    ASSERT_TRUE(stub_->ConfigureProvider(context().get(), request, &response).ok());
    ASSERT_EQ(response.diagnostics_size(), 0);
  }

  static ReadOutcome read(const std::string& project) {
    tfplugin6::ReadDataSource::Request request;
    request.set_type_name("zelk_secrets");
    request.mutable_config()->set_msgpack(proto6::encodeMsgpack(
        Value::object(kSecretsType, {{"environment", Value::string("prod")},
                                     {"folder", Value::null(Type::string())},
                                     {"project", Value::string(project)},
                                     {"values", Value::null(Type::map(Type::string()))}})
            .value()));
    tfplugin6::ReadDataSource::Response response;
    ReadOutcome out;
    grpc::Status status = stub_->ReadDataSource(context().get(), request, &response);
    if (!status.ok()) {
      out.diagnostics.emplace_back("RPC failed", status.error_message());
      return out;
    }
    for (const auto& d : response.diagnostics()) {
      out.diagnostics.emplace_back(d.summary(), d.detail());
    }
    if (out.diagnostics.empty()) {
      base::Result<Value> state = proto6::decodeMsgpack(response.state().msgpack(), kSecretsType);
      if (state) out.values = *state->attribute("values");
    }
    return out;
  }

  static std::string secret(const ReadOutcome& out, const std::string& key) {
    if (!out.values || out.values->isNull()) return "<no map>";
    const auto& entries = out.values->entries();
    auto it = entries.find(key);
    return it == entries.end() ? "<absent>" : it->second.text();
  }

  // The plugin is alive and reads a well-behaved server correctly.
  static void expectStillServing(const std::string& kase) {
    ASSERT_FALSE(process_->waitExit(0ms).has_value()) << kase << ": the plugin exited";
    configure("ok");
    const ReadOutcome out = read("ALIVE");
    EXPECT_TRUE(out.diagnostics.empty()) << kase << ": " << out.diagnostics[0].second;
    EXPECT_EQ(secret(out, "PROJECT"), "ALIVE") << kase;
  }

  static PluginProcess* process_;
  static tfplugin6::Provider::Stub* stub_;
  static HostileServer* server_;
};

PluginProcess* HostileServerSuite::process_ = nullptr;
tfplugin6::Provider::Stub* HostileServerSuite::stub_ = nullptr;
HostileServer* HostileServerSuite::server_ = nullptr;

TEST_F(HostileServerSuite, EveryReadGetsItsOwnSecrets) {
  for (const char* kase : {"duplicate", "idle-408", "idle-408-open"}) {
    // The copy or the 408 comes once the provider has read the answer, and
    // sits on the idle connection when the next read goes.
    configure(kase, 20ms);
    for (const char* project : {"A", "B", "C", "D"}) {
      const ReadOutcome out = read(project);
      ASSERT_TRUE(out.diagnostics.empty())
          << kase << " " << project << ": " << out.diagnostics[0].second;
      EXPECT_EQ(secret(out, "PROJECT"), project) << kase;
      ASSERT_TRUE(server_->waitForQuiet(5s)) << kase;
    }
    expectStillServing(kase);
  }
}

TEST_F(HostileServerSuite, EachHostileAnswerEndsInOneDiagnosticWithBoundedMemory) {
  const std::string limit = "response body larger than the limit of 64 MiB";
  const std::size_t answerSize = httpclient::testing::resolveAnswerFor("P").size();
  struct Case {
    const char* kase;
    std::string summary;    // "" when the read succeeds
    std::string detailEnd;  // how the detail ends; for a success, PROJECT's value
    std::optional<std::chrono::milliseconds> pause = std::nullopt;
  };
  const Case cases[] = {
      {"short-length", "invalid response", "unexpected end of JSON input"},
      {"long-length", "", "P"},  // a read error keeps the bytes read
      {"reset-mid-body", "invalid response", "unexpected end of JSON input"},
      {"drip", "", "<no map>", 100ms},  // pieces of a body apart
      {"gzip-bomb", "zelk request failed", limit + " (after gzip decoding)"},
      {"deflate-bomb", "invalid response", ""},
      {"zstd-bomb", "invalid response", ""},
      {"br-bomb", "invalid response", ""},
      {"over-limit", "zelk request failed", limit},
      {"endless", "zelk request failed", limit},
      {"endless-chunked", "zelk request failed", limit},
      {"endless-redirect", "", "P"},
      {"endless-headers", "zelk request failed",
       "net/http: server response headers exceeded 307200 bytes; aborted"},
      {"long-header-line", "zelk request failed",
       "net/http: server response header line exceeded 102400 bytes; aborted"},
      {"bad-status", "zelk request failed", "malformed HTTP status code \"200x\""},
      {"two-lengths", "zelk request failed",
       "http: message cannot contain multiple Content-Length headers; got [\"" +
           std::to_string(answerSize) + "\" \"" + std::to_string(answerSize + 1) + "\"]"},
      {"large-answer", "", ""},
  };
  std::string peaks;
  for (const Case& c : cases) {
    configure(c.kase, c.pause);
    resetPeakRss(process_->pid());
    const ReadOutcome out = read("P");
    const long peak = peakRssKiB(process_->pid());
    peaks += std::string(" ") + c.kase + "=" + std::to_string(peak / 1024) + "MiB";
    if (c.summary.empty()) {
      ASSERT_TRUE(out.diagnostics.empty()) << c.kase << ": " << out.diagnostics[0].second;
      if (std::string(c.kase) == "large-answer") {
        EXPECT_EQ(secret(out, "LARGE").size(), httpclient::testing::kLargeAnswerBytes);
      } else {
        EXPECT_EQ(secret(out, "PROJECT"), c.detailEnd) << c.kase;
      }
    } else {
      ASSERT_EQ(out.diagnostics.size(), 1u) << c.kase;
      EXPECT_EQ(out.diagnostics[0].first, c.summary) << c.kase;
      EXPECT_TRUE(out.diagnostics[0].second.ends_with(c.detailEnd))
          << c.kase << ": " << out.diagnostics[0].second.substr(0, 300);
    }
    EXPECT_GT(peak, 0) << c.kase;
    EXPECT_LT(peak, kPeakRssBoundKiB) << c.kase;
    expectStillServing(c.kase);
  }
  std::printf("peak RSS per case:%s\n", peaks.c_str());
}

// Stopped while the server holds back its headers, the read fails as
// cancelled; stopped once they are in, the body ends where it is and is
// decoded as it stands.
TEST_F(HostileServerSuite, StallsEndWithStopProvider) {
  struct Case {
    const char* kase;
    const char* summary;
    const char* detailEnd;
  };
  const Case cases[] = {
      {"stall-headers", "zelk request failed", ": context canceled"},
      {"stall-body", "invalid response", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    configure(c.kase);
    const int before = server_->requestCount();
    auto pending = std::async(std::launch::async, [] { return read("P"); });
    // The server holds the request; the read has not ended on its own.
    ASSERT_TRUE(server_->waitForRequests(before + 1, 15s)) << c.kase;
    // What the server sent (for stall-body: the headers and the first
    // bytes) is in the plugin's hands.
    ASSERT_TRUE(httpclient::testing::waitForDelivered(server_->port(), 15s)) << c.kase;
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout) << c.kase;
    tfplugin6::StopProvider::Response stop;
    ASSERT_TRUE(stub_->StopProvider(context().get(), {}, &stop).ok());
    ASSERT_EQ(pending.wait_for(15s), std::future_status::ready) << c.kase;
    const ReadOutcome out = pending.get();
    ASSERT_EQ(out.diagnostics.size(), 1u) << c.kase;
    EXPECT_EQ(out.diagnostics[0].first, c.summary) << c.kase;
    EXPECT_TRUE(out.diagnostics[0].second.ends_with(c.detailEnd))
        << c.kase << ": " << out.diagnostics[0].second;
    expectStillServing(c.kase);
  }
}

}  // namespace
}  // namespace zelk::provider
