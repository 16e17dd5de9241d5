// The provider started by hand with -debug, as a developer does before
// pointing Terraform at it with TF_REATTACH_PROVIDERS.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/plugin/testing/plugin_harness.h"

namespace zelk::plugin {
namespace {

using namespace std::chrono_literals;
using testing::LaunchOptions;
using testing::PluginProcess;

// The value of the export line: export TF_REATTACH_PROVIDERS='<value>'.
std::string exportedValue(const std::string& stdoutText) {
  const std::string prefix = "export TF_REATTACH_PROVIDERS='";
  const size_t start = stdoutText.find(prefix);
  if (start == std::string::npos) return "";
  const size_t end = stdoutText.find("'\n", start + prefix.size());
  if (end == std::string::npos) return "";
  return stdoutText.substr(start + prefix.size(), end - start - prefix.size());
}

class DebugLaunchTest : public ::testing::TestWithParam<int> {};

TEST_P(DebugLaunchTest, ServesWithoutHandshakeUntilTheSignal) {
  LaunchOptions options;
  options.args = {"-debug"};
  options.withCookie = false;
  options.protocolVersions = std::nullopt;
  // A client certificate in the environment changes nothing: a reattaching
  // client speaks plaintext.
  options.tls = true;
  std::string error;
  auto p = PluginProcess::start(options, error);
  ASSERT_TRUE(p) << error;
  ASSERT_TRUE(p->waitForStdout("'\n", 20s)) << p->stdoutText() << p->stderrText();

  const std::string value = exportedValue(p->stdoutText());
  auto reattach = nlohmann::json::parse(value, nullptr, false);
  ASSERT_TRUE(reattach.is_object()) << p->stdoutText();
  ASSERT_EQ(reattach.size(), 1u);
  const auto& entry = reattach["registry.terraform.io/zelklab/zelk"];
  EXPECT_EQ(entry["Protocol"], "grpc");
  EXPECT_EQ(entry["ProtocolVersion"], 6);
  EXPECT_EQ(entry["Pid"], p->pid());
  EXPECT_EQ(entry["Test"], true);
  EXPECT_EQ(entry["Addr"]["Network"], "unix");
  const std::string socket = entry["Addr"].value("String", "");
  EXPECT_EQ(std::filesystem::path(socket).parent_path(), p->tempDir());
  EXPECT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry["Addr"].size(), 2u);
  EXPECT_EQ(p->stdoutText().find("1|6|"), std::string::npos) << "no handshake line";

  auto channel = testing::connectPlaintext(socket);
  grpc::Status health = testing::checkHealth(channel, "plugin");
  EXPECT_TRUE(health.ok()) << health.error_message();
  // Logs stay on the terminal: no stdio forwarding.
  EXPECT_TRUE(p->waitForStderr("\"plugin address\"", 5s));

  ASSERT_EQ(kill(p->pid(), GetParam()), 0);
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

INSTANTIATE_TEST_SUITE_P(Signals, DebugLaunchTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "sigint" : "sigterm";
                         });

TEST(DebugLaunchTest, OtherArgumentsLeaveTheLaunchCheck) {
  LaunchOptions options;
  options.args = {"-debug=true", "debug"};
  options.withCookie = false;
  std::string error;
  auto p = PluginProcess::start(options, error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->waitExit(10s), 1);
  EXPECT_EQ(p->stdoutText(), "");
}

}  // namespace
}  // namespace zelk::plugin
