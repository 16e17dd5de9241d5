/*
 * Measures one run of a binary from just before the spawn until it is reaped. It filters the
 * environment, points the child's standard streams at /dev/null, spawns it and blocks in wait4,
 * which yields both the exit status and the CPU times. There is no timeout, so a child that never
 * exits holds the caller.
 */
#include "bench/cookieless_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace zelk::bench {
namespace {

bool isLaunchVariable(std::string_view entry) {
  return entry.starts_with("PLUGIN_") || entry.starts_with("TF_PLUGIN_MAGIC_COOKIE=");
}

double ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

}  // namespace

base::Result<ExitCost> runWithoutCookie(const std::string& binary) {
  ExitCost cost;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // Only pointers are kept, so the strings in environ must stay unchanged until posix_spawn
    // returns.
    if (!isLaunchVariable(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    return base::Error{std::string("open /dev/null: ") + std::strerror(errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, devnull, fd);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  pid_t pid;
  auto start = std::chrono::steady_clock::now();
  // posix_spawn returns its error number directly, so the message is built from rc and not errno.
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(devnull);
  if (rc != 0) {
    return base::Error{"spawn " + binary + ": " + std::strerror(rc)};
  }
  int status;
  rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      return base::Error{std::string("wait4: ") + std::strerror(errno)};
    }
  }
  cost.wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  cost.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  // A child killed by SIGKILL (9) gives 137.
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return cost;
}

}  // namespace zelk::bench
