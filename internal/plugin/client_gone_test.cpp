// The provider does not outlive a client that is gone where its parent watch
// cannot see it: a client that died before the handshake line (the plugin's
// parent is then init or a subreaper, which live on) and one that launched it
// through a wrapper shell (the shell is the parent and waits for it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/plugin/launch_env.h"
#include "internal/plugin/testing/plugin_harness.h"

extern char** environ;

namespace zelk::plugin {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitLimit = 20s;

// A fresh TMPDIR for one launch (the plugin puts its socket there), removed
// with it.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/zelk-client-gone-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // Plugin sockets still in the directory.
  std::vector<std::string> sockets() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.path().filename().string().rfind("plugin", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }
  std::string path;
};

// The environment as Terraform launches a plugin without TLS.
std::vector<std::string> launchEnvironment(const std::string& tmpdir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("PLUGIN_", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0 ||
        entry.rfind(std::string(kMagicCookieKey) + "=", 0) == 0) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back(std::string(kMagicCookieKey) + "=" + kMagicCookieValue);
  env.push_back("PLUGIN_PROTOCOL_VERSIONS=6");
  env.push_back("TMPDIR=" + tmpdir);
  return env;
}

// Spawns argv with stdin on /dev/null and stdout, stderr on the given
// descriptors; -1 on failure.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out, int err) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// A child of this process: its exit status (128 + signal when killed), or
// nullopt while it still runs after `limit`.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Whether `pid` (not a child of ours) has ended, waiting up to `limit`.
bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    std::ifstream in(stat);
    std::string line;
    if (!in || !std::getline(in, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z')
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The first child of `parent`, waiting up to `limit` for one to appear.
pid_t childOf(pid_t parent, std::chrono::milliseconds limit) {
  const std::string path =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(path);
    pid_t child = -1;
    if (in >> child && child > 0) return child;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// Everything written to `fd` until every writer has closed it.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Reads from `fd` up to and including the first newline.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// The client was gone before the plugin wrote its handshake line: its pipe has
// no reader. The parent (this process here, init in the field) lives on.
TEST(ClientGoneTest, HandshakeIntoAPipeWithoutReaderEndsTheProcess) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  close(out[0]);
  const pid_t plugin =
      spawn({testing::providerBinary()}, launchEnvironment(tmp.path), out[1], err[1]);
  close(out[1]);
  close(err[1]);
  ASSERT_GT(plugin, 0);
  const std::optional<int> status = waitChild(plugin, kExitLimit);
  if (!status) kill(plugin, SIGKILL);
  const std::string stderrText = readAll(err[0]);
  close(err[0]);
  if (!status) waitChild(plugin, kExitLimit);
  ASSERT_TRUE(status.has_value()) << "still serving; stderr: " << stderrText;
  EXPECT_EQ(*status, 1) << stderrText;
  EXPECT_NE(stderrText.find("write handshake: Broken pipe\n"), std::string::npos) << stderrText;
  EXPECT_EQ(tmp.sockets(), std::vector<std::string>{});
}

// argv and envp as execve takes them, made before a fork (the child of a
// threaded process may not allocate).
struct Command {
  Command(std::vector<std::string> args, std::vector<std::string> env)
      : strings(std::move(args)), environment(std::move(env)) {
    for (auto& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> strings, environment;
  std::vector<char*> argv, envp;
};

// A launcher that dies right after starting the plugin, as a Terraform killed
// at that moment: the plugin's parent becomes this process (a subreaper), which
// lives on.
TEST(ClientGoneTest, LauncherThatDiesAtOnceLeavesNoPlugin) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  Command command({testing::providerBinary()}, launchEnvironment(tmp.path));
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    // Only async-signal-safe calls from here on.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) _exit(2);
    const pid_t plugin = fork();
    if (plugin == 0) {
      const int devnull = open("/dev/null", O_RDONLY);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
        _exit(3);
      }
      execve(command.argv[0], command.argv.data(), command.envp.data());
      _exit(4);
    }
    (void)!write(report[1], &plugin, sizeof plugin);
    _exit(0);  // the read ends go with it
  }
  close(report[1]);
  pid_t plugin = -1;
  ASSERT_EQ(read(report[0], &plugin, sizeof plugin), static_cast<ssize_t>(sizeof plugin));
  close(report[0]);
  ASSERT_GT(plugin, 0);
  EXPECT_EQ(waitChild(launcher, kExitLimit), 0);
  // Exit 1 when the handshake line found no reader, 0 when the plugin wrote it
  // before the launcher died and saw the pipes lose their reader afterwards.
  const std::optional<int> status = waitChild(plugin, kExitLimit);
  if (!status) {
    kill(plugin, SIGKILL);
    waitChild(plugin, kExitLimit);
  }
  ASSERT_TRUE(status.has_value()) << "the plugin outlived its launcher";
  EXPECT_TRUE(*status == 0 || *status == 1) << *status;
  EXPECT_EQ(tmp.sockets(), std::vector<std::string>{});
}

// Terraform -> sh -c 'plugin; echo done' -> plugin: once the handshake is read
// Terraform goes (its pipes with it) while the shell, the plugin's parent,
// waits on.
TEST(ClientGoneTest, WrapperShellWithoutExecLeavesNoPlugin) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t shell = spawn({"/bin/sh", "-c", "\"$0\"; echo done", testing::providerBinary()},
                            launchEnvironment(tmp.path), out[1], err[1]);
  close(out[1]);
  close(err[1]);
  ASSERT_GT(shell, 0);
  const std::string handshake = readLine(out[0]);
  ASSERT_EQ(handshake.rfind("1|6|unix|", 0), 0u) << handshake;
  const pid_t plugin = childOf(shell, kExitLimit);
  ASSERT_GT(plugin, 0);
  ASSERT_EQ(tmp.sockets().size(), 1u);

  close(out[0]);
  close(err[0]);
  const bool gone = waitGone(plugin, kExitLimit);
  if (!gone) kill(plugin, SIGKILL);
  EXPECT_TRUE(gone) << "the plugin outlived its client behind the shell";
  // The shell ends too, once its echo finds no reader.
  if (!waitChild(shell, kExitLimit)) {
    kill(shell, SIGKILL);
    waitChild(shell, kExitLimit);
  }
  EXPECT_EQ(tmp.sockets(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelk::plugin
