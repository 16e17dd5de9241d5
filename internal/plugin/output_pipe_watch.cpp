/*
 * Finds a lost reader by keeping duplicates of the output pipes' write ends and polling them
 * without waiting. The object owns the duplicates: a move hands them over, and the destructor
 * closes those still held.
 */
#include "internal/plugin/output_pipe_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::plugin {
namespace {

bool isPipe(int fd) noexcept {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

OutputPipeWatch OutputPipeWatch::ofStandardOutputs() noexcept {
  OutputPipeWatch watch;
  for (int i = 0; i < 2; ++i) {
    const int fd = i + 1;
    // A pipe opened for reading (a client's odd choice) has no reader to
    // lose.
    if (!isPipe(fd) || (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) continue;
    // Starting at 3 keeps the duplicate off the standard numbers; a failed call stores -1, which
    // poll and the destructor skip.
    watch.fds_[i] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  return watch;
}

OutputPipeWatch::~OutputPipeWatch() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

OutputPipeWatch::OutputPipeWatch(OutputPipeWatch&& other) noexcept : fds_(other.fds_) {
  other.fds_ = {-1, -1};
}

bool OutputPipeWatch::readerGone() const noexcept {
  struct pollfd p[2] = {{fds_[0], 0, 0}, {fds_[1], 0, 0}};
  if (poll(p, 2, 0) <= 0) return false;
  return ((p[0].revents | p[1].revents) & POLLERR) != 0;
}

}  // namespace zelk::plugin
