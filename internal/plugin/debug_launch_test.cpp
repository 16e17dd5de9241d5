// The provider started by hand with -debug, as a developer does before
// pointing Terraform at it with TF_REATTACH_PROVIDERS.
#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
  // Returns the text between the prefix and the first quote-newline after it, with the shell
  // quoting inside left as it is. When either end is missing the result is "", which the callers'
  // non-throwing JSON parse turns into a discarded value.
  const std::string prefix = "export TF_REATTACH_PROVIDERS='";
  const size_t start = stdoutText.find(prefix);
  if (start == std::string::npos) return "";
  const size_t end = stdoutText.find("'\n", start + prefix.size());
  if (end == std::string::npos) return "";
  return stdoutText.substr(start + prefix.size(), end - start - prefix.size());
}

// The parameter is the signal sent to end the process.
class DebugLaunchTest : public ::testing::TestWithParam<int> {};

TEST_P(DebugLaunchTest, ServesWithoutHandshakeUntilTheSignal) {
  LaunchOptions options;
  options.args = {"-debug"};
  // Without a cookie and without offered versions, as from a plain shell;
  // OtherArgumentsLeaveTheLaunchCheck shows that a start without the cookie otherwise ends with
  // status 1.
  options.withCookie = false;
  options.protocolVersions = std::nullopt;
  // A client certificate in the environment changes nothing: a reattaching
  // client speaks plaintext.
  options.tls = true;
  base::Result<std::unique_ptr<PluginProcess>> started = PluginProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  // The closing quote and newline end the export line, so the whole value has arrived by then.
  // Waiting for the variable's name alone could return with half of the JSON.
  ASSERT_TRUE(p->waitForStdout("'\n", 20s)) << p->stdoutText() << p->stderrText();

  const std::string value = exportedValue(p->stdoutText());
  // With `false` as the third argument a malformed value gives a discarded result instead of an
  // exception, so the next assertion fails and shows the output.
  auto reattach = nlohmann::json::parse(value, nullptr, false);
  ASSERT_TRUE(reattach.is_object()) << p->stdoutText();
  // Counted before the lookup below, because operator[] on a non-const JSON object inserts a
  // missing key and would change the size.
  ASSERT_EQ(reattach.size(), 1u);
  const auto& entry = reattach["registry.terraform.io/zelklab/zelk"];
  EXPECT_EQ(entry["Protocol"], "grpc");
  EXPECT_EQ(entry["ProtocolVersion"], 6);
  EXPECT_EQ(entry["Pid"], p->pid());
  EXPECT_EQ(entry["Test"], true);
  EXPECT_EQ(entry["Addr"]["Network"], "unix");
  const std::string socket = entry["Addr"].value("String", "");
  // In a directory of its own inside TMPDIR.
  const std::filesystem::path socketDir = std::filesystem::path(socket).parent_path();
  EXPECT_EQ(socketDir.parent_path(), p->tempDir());
  EXPECT_EQ(socketDir.filename().string().rfind("zelk-debug-", 0), 0u) << socket;
  // The field counts, five here and two in "Addr", catch an extra key that the comparisons above
  // would pass over.
  EXPECT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry["Addr"].size(), 2u);
  // "1|6|" is how handshakeLine() begins for protocol version 6.
  EXPECT_EQ(p->stdoutText().find("1|6|"), std::string::npos) << "no handshake line";

  auto channel = testing::connectPlaintext(socket);
  grpc::Status health = testing::checkHealth(channel, "plugin");
  EXPECT_TRUE(health.ok()) << health.error_message();
  // Logs stay on the terminal: no stdio forwarding.
  EXPECT_TRUE(p->waitForStderr("\"plugin address\"", 5s));

  ASSERT_EQ(kill(p->pid(), GetParam()), 0);
  // Status 0 shows that the signal was handled. A process killed by it would be reported as 128
  // plus the signal number, as CoreDumpTest expects for SIGABRT.
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(socketDir));
}

// Runs the test once per signal and names the runs after it, since the bare numbers would say
// little in a report.
INSTANTIATE_TEST_SUITE_P(Signals, DebugLaunchTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "sigint" : "sigterm";
                         });

// Whether a process running as `uid` can connect to the Unix socket `path`.
bool otherUserConnects(const std::string& path, uid_t uid) {
  // Forks because a process that has given up root cannot take it back: the child changes user and
  // tries the socket, and its exit status carries the answer.
  const pid_t child = fork();
  if (child == 0) {
    // The order matters: once setuid() has given up root, the groups can no longer be changed.
    // Clearing the supplementary groups keeps root's own from granting access.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // `addr` is zeroed and the copy stops one byte short of the array, so the path stays
    // terminated; a longer path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // _exit() skips the exit handlers and stdio buffers the child copied from the test process,
    // which would otherwise run or be flushed twice.
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The debug socket takes any client that reaches it (no certificate), so it
// must be out of other users' reach even under umask 000 in a shared TMPDIR.
TEST(DebugLaunchTest, SocketIsPrivateWhateverTheUmask) {
  char shared[] = "/tmp/zelk-shared-tmp-XXXXXX";
  ASSERT_NE(mkdtemp(shared), nullptr);
  // mkdtemp() creates the directory with mode 0700, so it is opened up here to the mode of a
  // shared /tmp: writable by everyone, with the sticky bit.
  ASSERT_EQ(chmod(shared, 01777), 0);
  LaunchOptions options;
  options.args = {"-debug"};
  options.withCookie = false;
  options.env["TMPDIR"] = shared;
  // A child process inherits the umask. It is cleared only around the start and restored before
  // any assertion can leave the test, so later tests keep the usual one.
  const mode_t oldMask = umask(0);
  base::Result<std::unique_ptr<PluginProcess>> started = PluginProcess::start(options);
  umask(oldMask);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  ASSERT_TRUE(p->waitForStdout("'\n", 20s)) << p->stdoutText() << p->stderrText();
  auto reattach = nlohmann::json::parse(exportedValue(p->stdoutText()), nullptr, false);
  const std::string socket =
      reattach["registry.terraform.io/zelklab/zelk"]["Addr"].value("String", "");
  ASSERT_FALSE(socket.empty()) << p->stdoutText();
  const std::filesystem::path socketDir = std::filesystem::path(socket).parent_path();
  EXPECT_EQ(socketDir.parent_path(), shared);

  struct stat st;
  ASSERT_EQ(stat(socketDir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  // Mode 0700 already stops other users at the directory, whatever the socket's own mode.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only root can switch to another user, so the real attempt needs it; the mode checks above run
  // for everyone.
  if (geteuid() == 0) {
    EXPECT_FALSE(otherUserConnects(socket, 65534)) << "nobody reached the debug socket";
  } else {
    std::printf("not root: the connection attempt as another user is left out\n");
  }
  auto channel = testing::connectPlaintext(socket);
  EXPECT_TRUE(testing::checkHealth(channel, "plugin").ok());

  ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(socketDir));
  std::filesystem::remove_all(shared);
}

// Neither "-debug=true" nor "debug" is the flag, so the missing cookie ends the process with
// status 1 and nothing on stdout.
TEST(DebugLaunchTest, OtherArgumentsLeaveTheLaunchCheck) {
  LaunchOptions options;
  options.args = {"-debug=true", "debug"};
  options.withCookie = false;
  base::Result<std::unique_ptr<PluginProcess>> started = PluginProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  EXPECT_EQ(p->waitExit(10s), 1);
  EXPECT_EQ(p->stdoutText(), "");
}

}  // namespace
}  // namespace zelk::plugin
