// A crash leaves no core dump, so the token and secret values in the
// provider's memory never reach the disk; in debug mode, where a developer
// wants one, it does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/plugin/testing/plugin_harness.h"

namespace zelk::plugin {
namespace {

using namespace std::chrono_literals;
using testing::LaunchOptions;
using testing::PluginProcess;

std::vector<std::string> coreFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("core", 0) == 0) found.push_back(entry.path());
  }
  return found;
}

class CoreDumpTest : public ::testing::Test {
 protected:
  // Core dumps as large as the hard limit allows, for the processes started.
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved_), 0);
    rlimit open = {saved_.rlim_max, saved_.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &open), 0);
    if (!machineWritesCores()) {
      GTEST_SKIP() << "this machine writes no core dump for an ordinary process "
                      "(core_pattern or the hard RLIMIT_CORE)";
    }
  }
  void TearDown() override { setrlimit(RLIMIT_CORE, &saved_); }

  // Whether a shell that aborts in a fresh directory leaves a core there.
  static bool machineWritesCores() {
    char dir[] = "/tmp/zelk-core-probe-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string command = std::string("cd ") + dir + " && exec /bin/sh -c 'kill -ABRT $$'";
    const int status = std::system(command.c_str());
    const bool dumped = WIFSIGNALED(status) && WCOREDUMP(status) && !coreFiles(dir).empty();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return dumped;
  }

  rlimit saved_{};
};

TEST_F(CoreDumpTest, ServingProcessLeavesNoCore) {
  LaunchOptions options;
  options.startInTempDir = true;
  base::Result<std::unique_ptr<PluginProcess>> started = testing::startServing(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  ASSERT_EQ(kill(p->pid(), SIGABRT), 0);
  EXPECT_EQ(p->waitExit(10s), 128 + SIGABRT);
  EXPECT_FALSE(p->dumpedCore());
  EXPECT_EQ(coreFiles(p->tempDir()), std::vector<std::string>{});
}

TEST_F(CoreDumpTest, DebugModeLeavesOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer turns core dumps off in the processes it instruments";
#endif
  LaunchOptions options;
  options.startInTempDir = true;
  options.args = {"-debug"};
  base::Result<std::unique_ptr<PluginProcess>> started = PluginProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  ASSERT_TRUE(p->waitForStdout("TF_REATTACH_PROVIDERS=", 20s)) << p->stderrText();
  ASSERT_EQ(kill(p->pid(), SIGABRT), 0);
  EXPECT_EQ(p->waitExit(30s), 128 + SIGABRT);
  EXPECT_TRUE(p->dumpedCore());
  EXPECT_EQ(coreFiles(p->tempDir()).size(), 1u);
}

}  // namespace
}  // namespace zelk::plugin
