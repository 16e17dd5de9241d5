#include "internal/plugin/parent_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace zelk::plugin {
namespace {

// Exit codes of the watching grandchild.
constexpr int kSawParentExit = 10;
constexpr int kSawShutdown = 11;
constexpr int kNoEnd = 12;

// Fork: this process (a subreaper, so the grandchild comes back to it)
// -> middle -> watcher. The watcher waits on a watch of the middle process;
// Once the watcher is set up, the middle signals shutdown and/or dies.
// Returns the watcher's exit code (kNoEnd when the alarm ended it).
int watchMiddle(bool pollOnly, bool middleExits, bool sendShutdown) {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  int ready[2];
  if (pipe(ready) != 0) return -1;
  int watcherPid[2];
  if (pipe(watcherPid) != 0) return -1;
  const pid_t middle = fork();
  if (middle == 0) {
    const int shutdownFd = eventfd(0, 0);
    const pid_t watcher = fork();
    if (watcher == 0) {
      const ParentWatch parent = ParentWatch::ofParent(pollOnly);
      (void)!write(ready[1], "x", 1);
      alarm(10);
      const WaitEnd end = waitForShutdownOrParentExit(shutdownFd, parent);
      _exit(end == WaitEnd::ParentExited ? kSawParentExit : kSawShutdown);
    }
    (void)!write(watcherPid[1], &watcher, sizeof watcher);
    char byte;
    (void)!read(ready[0], &byte, 1);
    if (sendShutdown) {
      const std::uint64_t one = 1;
      (void)!write(shutdownFd, &one, sizeof one);
    }
    if (middleExits) raise(SIGKILL);
    // The watcher's code becomes the middle's.
    int status = 0;
    waitpid(watcher, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kNoEnd);
  }
  pid_t watcher = -1;
  (void)!read(watcherPid[0], &watcher, sizeof watcher);
  int status = 0;
  waitpid(middle, &status, 0);
  // A killed middle left the watcher to this process.
  if (WIFSIGNALED(status)) waitpid(watcher, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kNoEnd;
  for (int fd : {ready[0], ready[1], watcherPid[0], watcherPid[1]}) close(fd);
  return code;
}

class ParentWatchTest : public ::testing::TestWithParam<bool> {};

TEST_P(ParentWatchTest, ParentKilledEndsTheWait) {
  EXPECT_EQ(watchMiddle(GetParam(), /*middleExits=*/true, /*sendShutdown=*/false), kSawParentExit);
}

TEST_P(ParentWatchTest, ShutdownEndsTheWaitWhileTheParentLives) {
  EXPECT_EQ(watchMiddle(GetParam(), /*middleExits=*/false, /*sendShutdown=*/true), kSawShutdown);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParentWatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "polling" : "pidfd"; });

TEST(ParentWatchTest, NoWatchWaitsForShutdownOnly) {
  const int shutdownFd = eventfd(1, 0);
  EXPECT_EQ(waitForShutdownOrParentExit(shutdownFd, ParentWatch::none()), WaitEnd::Shutdown);
  close(shutdownFd);
}

}  // namespace
}  // namespace zelk::plugin
