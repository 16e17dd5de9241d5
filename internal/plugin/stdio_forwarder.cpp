#include "internal/plugin/stdio_forwarder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zelk::plugin {

StdioForwarder::~StdioForwarder() {
  if (outReader_.joinable() || errReader_.joinable()) stop(-1);
}

std::string StdioForwarder::start() {
  int out[2], err[2];
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return std::string("eventfd: ") + std::strerror(errno);
  if (pipe2(out, O_CLOEXEC) != 0) return std::string("stdout pipe: ") + std::strerror(errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::string("stderr pipe: ") + std::strerror(errno);
  }
  // dup2 leaves fds 1 and 2 inheritable, as they were.
  dup2(out[1], 1);
  dup2(err[1], 2);
  ::close(out[1]);
  ::close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, Channel::Stdout); });
  errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, Channel::Stderr); });
  return "";
}

void StdioForwarder::readLoop(int fd, Channel channel) {
  char buf[kChunkSize];
  bool stopping = false;
  while (true) {
    if (!stopping) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Asked to stop: take what is already in the pipe, then end, even if
      // another process still holds its write end.
      if (fds[1].revents != 0) {
        stopping = true;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({channel, std::string(buf, static_cast<size_t>(n))});
    queuedBytes_ += static_cast<size_t>(n);
    while (queuedBytes_ > kMaxQueued) {
      queuedBytes_ -= queue_.front().data.size();
      queue_.pop_front();
    }
    ready_.notify_one();
  }
  ::close(fd);
}

std::optional<StdioForwarder::Chunk> StdioForwarder::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); }) || closed_) {
    return std::nullopt;
  }
  Chunk chunk = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= chunk.data.size();
  return chunk;
}

void StdioForwarder::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  ready_.notify_all();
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
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

}  // namespace zelk::plugin
