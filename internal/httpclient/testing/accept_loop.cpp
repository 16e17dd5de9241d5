/*
 * Runs one accept thread that polls the listening socket next to an eventfd and hands each new
 * stream to the handler on a thread of its own. The counters and the set of open descriptors are
 * shared by the accept thread, the connection threads and the callers, under `mutex_`. Stopping
 * depends on its order: wake the accept thread, mark the loop as stopping and shut the sockets
 * down, join the accept thread, then join the connection threads.
 */
#include "internal/httpclient/testing/accept_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace zelk::httpclient::testing {

AcceptLoop::~AcceptLoop() { stop(); }

base::Status AcceptLoop::start(const std::string& address, Handler handler) {
  handler_ = std::move(handler);
  base::Result<Listener> listener = listenOn(address, 128);
  if (!listener) {
    return base::Error{listener.error()};
  }
  listenFd_ = listener->fd;
  port_ = listener->port;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptThread_ = std::thread([this] { run(); });
  return {};
}

void AcceptLoop::run() {
  // Handlers write to clients that may have gone (TLS through OpenSSL's
  // socket writes): EPIPE, not the end of the test. Connection threads
  // inherit the mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    auto stream = std::make_unique<Stream>(fd);
    std::lock_guard lock(mutex_);
    // A connection accepted while stop() runs can get here after stop() has gone through
    // `openFds_`, too late to be shut down there. It is dropped unserved, and `stream` closes it.
    if (stopping_) {
      return;
    }
    int connection = ++accepted_;
    ++open_;
    openFds_.insert(fd);
    changed_.notify_all();
    connectionThreads_.emplace_back([this, connection, s = std::move(stream)] {
      handler_(*s, connection);
      // Forget the descriptor before `s` closes it, so stop() cannot shut
      // down a reused number.
      std::lock_guard lock(mutex_);
      --open_;
      openFds_.erase(s->fd());
      changed_.notify_all();
    });
  }
}

void AcceptLoop::stop() {
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : openFds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  // With the accept thread joined, nothing adds to this list, so it is read without the lock.
  // Holding the lock would deadlock, as each connection thread takes it before it ends.
  for (auto& thread : connectionThreads_) {
    thread.join();
  }
  connectionThreads_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

int AcceptLoop::acceptedCount() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int AcceptLoop::openCount() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool AcceptLoop::waitForOpen(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ == count; });
}

void AcceptLoop::track(int fd) {
  std::lock_guard lock(mutex_);
  openFds_.insert(fd);
  // stop() may already have gone through the set, so a socket tracked late is shut down here.
  if (stopping_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void AcceptLoop::untrack(int fd) {
  std::lock_guard lock(mutex_);
  openFds_.erase(fd);
}

}  // namespace zelk::httpclient::testing
