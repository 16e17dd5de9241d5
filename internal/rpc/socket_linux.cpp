/*
 * Wraps the Unix-socket system calls so that a caller sees a descriptor, a byte count or one of
 * the socket.h constants instead of errno. Listener and accepted connections are made non-blocking
 * and close-on-exec at creation, and accepts, reads and sends cut short by a signal are retried in
 * place.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/rpc/socket.h"

namespace zelk::rpc {

base::Result<int> listenAt(const std::string& address) {
  constexpr std::string_view kUnix = "unix:";
  if (address.compare(0, kUnix.size(), kUnix) != 0) {
    return base::Error{"listen " + address + ": only unix: addresses are served"};
  }
  const std::string path = address.substr(kUnix.size());
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path is 108 bytes on Linux and the copy below includes the terminating zero, so 107
  // characters fit and 108 do not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Error{"listen unix " + path + ": socket path empty or too long"};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error{"listen unix " + path + ": socket: " + std::strerror(errno)};
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    // The text is built before close(), which may overwrite errno.
    const std::string error = "listen unix " + path + ": " + std::strerror(errno);
    close(fd);
    return base::Error{error};
  }
  return fd;
}

int acceptConnection(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

long readSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    // A zero size would also give 0 and read as kClosed, so callers must pass room for at least
    // one byte.
    const ssize_t n = read(fd, buffer, size);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return kClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long writeSome(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return n == 0 ? kWouldBlock : static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

void closeSocket(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace zelk::rpc
