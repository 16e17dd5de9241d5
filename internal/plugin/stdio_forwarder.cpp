/*
 * Moves what is written to fds 1 and 2 through two pipes into one bounded queue. The reader thread
 * alone fills the queue and take() empties it, with mutex_ guarding the queue, its byte count, the
 * listener and the closed flag. close() ends the streams but leaves the reader running; stop()
 * ends the reader but leaves the queue as it is.
 */
#include "internal/plugin/stdio_forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/base/catch_all.h"

namespace zelk::plugin {

// Destroying a joinable std::thread would terminate the process. After an earlier stop() nothing
// is left to join.
StdioForwarder::~StdioForwarder() {
  if (reader_.joinable()) stop(-1);
}

base::Status StdioForwarder::start() {
  int out[2], err[2];
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return base::Error{std::string("eventfd: ") + std::strerror(errno)};
  if (pipe2(out, O_CLOEXEC) != 0) {
    return base::Error{std::string("stdout pipe: ") + std::strerror(errno)};
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return base::Error{std::string("stderr pipe: ") + std::strerror(errno)};
  }
  // dup2 leaves fds 1 and 2 inheritable, as they were.
  dup2(out[1], 1);
  dup2(err[1], 2);
  ::close(out[1]);
  ::close(err[1]);
  // The read ends now belong to the reader, which closes them itself.
  reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { readLoop(outFd, errFd); });
  return {};
}

// Reads one chunk from `fd` into the queue. False at end of file or on an
// error (EAGAIN included: only a draining reader's pipes are non-blocking).
bool StdioForwarder::readChunk(int fd, Channel channel) noexcept {
  char buf[kChunkSize];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const base::Status queued = base::catchAll([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({channel, std::string(buf, static_cast<size_t>(n))});
    // Added after the push, so a push that throws leaves the total matching the queue.
    queuedBytes_ += static_cast<size_t>(n);
    // 1024 full chunks make exactly 1048576 bytes and stay; ten bytes more push out the oldest
    // chunk, leaving 1047562.
    while (queuedBytes_ > kMaxQueued) {
      queuedBytes_ -= queue_.front().data.size();
      queue_.pop_front();
    }
  });
  if (queued) notifyListener();
  return true;
}

void StdioForwarder::notifyListener() noexcept {
  (void)base::catchAll([this] {
    std::function<void()> listener;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied under the lock but called outside it, since a listener that calls take() would
      // otherwise deadlock. A replaced listener may therefore still run once more.
      listener = listener_;
    }
    if (listener) listener();
  });
}

void StdioForwarder::setListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

void StdioForwarder::readLoop(int outFd, int errFd) noexcept {
  struct pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const Channel channels[2] = {Channel::Stdout, Channel::Stderr};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Asked to stop: take what is already in the pipes, then end, even if
    // another process still holds a write end.
    if (fds[2].revents != 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        // An empty pipe now gives EAGAIN, which ends the loop below, where a blocking read could
        // hang.
        fcntl(fds[i].fd, F_SETFL, fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
        while (readChunk(fds[i].fd, channels[i])) {
        }
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read: a closed write end may report only POLLHUP, and the read then
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!readChunk(fds[i].fd, channels[i])) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores it from now on
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
}

std::optional<StdioForwarder::Chunk> StdioForwarder::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Chunks still queued at close() are withheld.
  if (closed_ || queue_.empty()) return std::nullopt;
  Chunk chunk = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= chunk.data.size();
  return chunk;
}

void StdioForwarder::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  notifyListener();
}

bool StdioForwarder::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void StdioForwarder::stop(int stderrFd) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) dup2(devnull, 1);
  if (stderrFd >= 0) {
    dup2(stderrFd, 2);
  } else if (devnull >= 0) {
    dup2(devnull, 2);
  }
  if (devnull >= 0) ::close(devnull);
  if (wakeFd_ >= 0) {
    // The reader does not read this counter, so the wake-up stays visible to poll.
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, because the reader polls it.
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

}  // namespace zelk::plugin
