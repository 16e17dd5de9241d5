// Started with standard descriptors closed, the provider still serves and
// shuts down: none of its own descriptors (gRPC's, the socket's) may take
// number 0, 1 or 2, which the host later points elsewhere.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/plugin/testing/plugin_harness.h"

namespace zelk::plugin {
namespace {

using namespace std::chrono_literals;
using testing::LaunchOptions;
using testing::PluginProcess;

// The plugin socket in `dir` once one exists, or "" after `timeout`: with
// stdout closed the handshake line is lost, so the client finds it here.
std::string waitForSocket(const std::string& dir, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("plugin", 0) == 0 && entry.is_socket()) {
        return entry.path().string();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

struct ClosedCase {
  const char* name;
  std::set<int> closed;
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedStdioTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStdioTest, ServesAndShutsDown) {
  LaunchOptions options;
  options.tls = false;  // a client that missed the handshake line needs only the path
  options.closedStdio = GetParam().closed;
  base::Result<std::unique_ptr<PluginProcess>> started = PluginProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  const std::string socket = waitForSocket(p->tempDir(), 20s);
  ASSERT_NE(socket, "") << "no socket; stderr: " << p->stderrText();

  auto channel = testing::connectPlaintext(socket);
  grpc::Status health = testing::checkHealth(channel, "plugin");
  EXPECT_TRUE(health.ok()) << health.error_code() << " " << health.error_message();
  grpc::Status shutdown = testing::shutdownOver(channel);
  EXPECT_TRUE(shutdown.ok()) << shutdown.error_code() << " " << shutdown.error_message();
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  if (GetParam().closed.count(1) == 0) {
    EXPECT_EQ(p->stdoutText(), "1|6|unix|" + socket + "|grpc|\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Launch, ClosedStdioTest,
                         ::testing::Values(ClosedCase{"stdin", {0}}, ClosedCase{"stdout", {1}},
                                           ClosedCase{"stderr", {2}},
                                           ClosedCase{"stdout_and_stderr", {1, 2}},
                                           ClosedCase{"all_three", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::plugin
