// The provider launched with a low soft descriptor limit, as a client hands
// down a user's `ulimit -n`: it raises the limit to the hard one at start, so
// that many reads at once each get their socket.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/framework/type.h"
#include "internal/framework/value.h"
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
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;
using namespace std::chrono_literals;

// Far more than kSoftLimit: 200 reads in flight need 200 sockets, while 64 descriptors would run
// out before a third of them were connected.
constexpr int kReads = 200;
constexpr rlim_t kSoftLimit = 64;
// An upper bound for the hard limit given to the provider; the test uses its own hard limit when
// that is lower.
constexpr rlim_t kWantedHardLimit = 20000;

// The "Max open files" line of /proc/PID/limits: "<soft> <hard>".
std::string openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The columns are padded with spaces, which stream extraction skips. A line ending in "64
    // 20000   files" gives "64 20000", and the unit is left unread.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  // Never equals an expected pair of numbers, so an unreadable limits file fails the comparison.
  return "";
}

// The PROJECT secret a read returned.
std::string secretOf(const tfplugin6::ReadDataSource::Response& response) {
  base::Result<Value> state =
      proto6::decodeMsgpack(response.state().msgpack(), socket_tests::secretsType());
  if (!state) return "<undecodable state>";
  const Value* values = state->attribute("values");
  if (values == nullptr || values->isNull()) return "<no map>";
  const auto it = values->entries().find("PROJECT");
  return it == values->entries().end() ? "<absent>" : it->second.text();
}

// Holds every answer until all reads have arrived (or a few seconds passed),
// so that they are in flight together, each on a connection of its own.
class Gathering {
 public:
  Reply answer(const RecordedRequest& request) {
    {
      // The lock covers the counting and the wait only. wait_for releases the mutex while it
      // sleeps, which lets the other requests in to be counted.
      std::unique_lock lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      // The 200th arrival finds the condition true and goes straight on, having just woken the
      // others. If some reads never arrive, the timeout lets the rest be answered, so the test
      // reports failures instead of hanging.
      changed_.wait_for(lock, 5s, [this] { return arrived_ >= kReads; });
    }
    // Takes everything after the 8 characters of "project=", so the project has to be the last
    // parameter: "env=prod&project=P7" gives "P7".
    const size_t at = request.rawQuery.find("project=");
    const std::string project = at == std::string::npos ? "" : request.rawQuery.substr(at + 8);
    return Reply::text(200, "{\"secrets\":{\"PROJECT\":\"" + project + "\"}}");
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

TEST(OpenFileLimitTest, ManyConcurrentReadsSucceedFromALowSoftLimit) {
  struct rlimit own {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // An unprivileged process cannot raise its hard limit, so the value asked for must not exceed
  // the test's own.
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, kWantedHardLimit);
  // Asks for 4 * 200 = 800 descriptors, which leaves room for what the provider opens besides one
  // socket per read.
  if (hard < 4 * kReads) GTEST_SKIP() << "hard descriptor limit " << hard << " is too low";

  // Declared before the server, whose handler refers to it, so that it outlives the server.
  Gathering gathering;
  TestServer server([&gathering](const RecordedRequest& r) { return gathering.answer(r); });
  ASSERT_TRUE(server.started()) << server.error();

  plugin::testing::LaunchOptions options;
  options.withoutMachineSettings();
  options.binary = "/bin/sh";
  // The shell takes the argument after the script as $0, so the provider's path needs no quoting
  // inside the script. exec replaces the shell, which makes the harness's pid the provider's own,
  // and && stops the launch if a limit cannot be set.
  options.args = {"-c",
                  "ulimit -H -n " + std::to_string(hard) + " && ulimit -S -n " +
                      std::to_string(kSoftLimit) + " && exec \"$0\"",
                  plugin::testing::providerBinary()};
  base::Result<std::unique_ptr<plugin::testing::PluginProcess>> started =
      plugin::testing::startServing(options);
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<plugin::testing::PluginProcess> process = std::move(*started);
  // The handshake has been read by now, so the provider has had its chance to raise the limit.
  // Both numbers must be the hard limit; an untouched soft limit would still read 64.
  EXPECT_EQ(openFileLimits(process->pid()), std::to_string(hard) + " " + std::to_string(hard));
  auto stub = tfplugin6::Provider::NewStub(process->channel());

  // A function rather than a value, so that the 60 seconds count from each call and not from the
  // start of the test.
  const auto deadline = [] { return std::chrono::system_clock::now() + 60s; };
  {
    tfplugin6::ConfigureProvider::Request request;
    request.mutable_config()->set_msgpack(
        proto6::encodeMsgpack(Value::object(socket_tests::providerConfigType(),
                                            {{"endpoint", Value::string(server.url())},
                                             {"token", Value::string("tok-limit")}})
                                  .value()));
    tfplugin6::ConfigureProvider::Response response;
    grpc::ClientContext context;
    context.set_deadline(deadline());
    ASSERT_TRUE(stub->ConfigureProvider(&context, request, &response).ok());
    ASSERT_EQ(response.diagnostics_size(), 0);
  }

  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReads; ++i) {
    // i is captured by value because the loop changes it while the threads run. The stub is
    // shared, which gRPC allows; request, response and context belong to each thread.
    readers.emplace_back([&, i] {
      const std::string project = "P" + std::to_string(i);
      tfplugin6::ReadDataSource::Request request;
      request.set_type_name("zelk_secrets");
      request.mutable_config()->set_msgpack(
          proto6::encodeMsgpack(Value::object(socket_tests::secretsType(),
                                              {{"environment", Value::string("prod")},
                                               {"folder", Value::null(Type::string())},
                                               {"project", Value::string(project)},
                                               {"values", Value::null(Type::map(Type::string()))}})
                                    .value()));
      tfplugin6::ReadDataSource::Response response;
      grpc::ClientContext context;
      context.set_deadline(deadline());
      const grpc::Status status = stub->ReadDataSource(&context, request, &response);
      std::string failure;
      if (!status.ok()) {
        failure = "RPC: " + status.error_message();
      } else if (response.diagnostics_size() > 0) {
        failure = response.diagnostics(0).summary() + ": " + response.diagnostics(0).detail();
      } else if (secretOf(response) != project) {
        // Each project name is unique, so this also catches an answer that went to another read.
        failure = project + ": read " + secretOf(response);
      }
      if (failure.empty()) return;
      std::lock_guard lock(mutex);
      failures.push_back(failure);
    });
  }
  // All threads must be joined before failures is read without the lock and before the locals they
  // refer to go away.
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kReads
                                << " reads failed, first: " << failures.front();
  socket_tests::expectCleanShutdown(*process);
}

}  // namespace
}  // namespace zelk::provider
