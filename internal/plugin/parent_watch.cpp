#include "internal/plugin/parent_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zelk::plugin {
namespace {

int openPidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool readable(int fd) noexcept {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

ParentWatch ParentWatch::ofParent(bool pollOnly) noexcept {
  const pid_t parent = getppid();
  const int fd = pollOnly ? -1 : openPidfd(parent);
  // A parent already gone (ESRCH) leaves the getppid() comparison, which
  // then sees the change at once. pidfds are close-on-exec.
  return ParentWatch(parent, fd);
}

ParentWatch::~ParentWatch() {
  if (pidfd_ >= 0) close(pidfd_);
}

ParentWatch::ParentWatch(ParentWatch&& other) noexcept
    : parent_(other.parent_), pidfd_(other.pidfd_) {
  other.parent_ = -1;
  other.pidfd_ = -1;
}

bool ParentWatch::parentExited() const noexcept {
  if (!watching()) return false;
  if (pidfd_ >= 0 && readable(pidfd_)) return true;
  return getppid() != parent_;
}

WaitEnd waitForShutdownOrParentExit(int shutdownFd, const ParentWatch& parent,
                                    const OutputPipeWatch& outputs) noexcept {
  const auto consumeShutdown = [shutdownFd] {
    std::uint64_t value;
    while (read(shutdownFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
    return WaitEnd::Shutdown;
  };
  // poll skips negative descriptors: an unwatched entry costs nothing.
  struct pollfd fds[4] = {{shutdownFd, POLLIN, 0},
                          {parent.pidfd(), POLLIN, 0},
                          {outputs.fds()[0], 0, 0},
                          {outputs.fds()[1], 0, 0}};
  const int timeout =
      parent.watching() && parent.pidfd() < 0 ? static_cast<int>(kParentPollInterval.count()) : -1;
  for (;;) {
    if (parent.parentExited()) return WaitEnd::ParentExited;
    if (outputs.readerGone()) return WaitEnd::OutputClosed;
    for (auto& entry : fds) entry.revents = 0;
    const int ready = poll(fds, 4, timeout);
    if (ready < 0 && errno == EINTR) continue;
    // poll itself failing leaves the shutdown signal alone to wait for (the
    // read blocks); an eventfd in error ends the wait at once.
    if (ready < 0 || fds[0].revents != 0) return consumeShutdown();
    // A watched descriptor that is no longer open would wake every poll.
    for (auto& entry : fds) {
      if ((entry.revents & POLLNVAL) != 0) entry.fd = -1;
    }
  }
}

}  // namespace zelk::plugin
