/*
 * Opens loopback sockets and moves bytes over them, plain or through OpenSSL, with blocking calls.
 * listenOn and connectTo produce bare descriptors; a Stream takes one over and, once acceptTls or
 * connectTls has set its SSL object, sends its reads and writes through that instead of the
 * socket. readHead and readExact are both built on read and share buffered_, so bytes that arrived
 * behind a head are handed out before new ones are fetched. Failures come back as return values:
 * false, 0, -1 or a base::Error.
 */
#include "internal/httpclient/testing/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient::testing {

// SSL_free leaves the descriptor open, since SSL_set_fd does not pass ownership, so it is closed
// separately. No TLS close_notify is sent. After reset() both members are cleared and nothing is
// left to do here.
Stream::~Stream() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// After a failed handshake ssl_ stays set, and the destructor frees it.
bool Stream::acceptTls(SSL_CTX* ctx, int exIndex, void* exData) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) {
    return false;
  }
  SSL_set_fd(ssl_, fd_);
  // The data has to be attached before SSL_accept, because the context's callbacks run during the
  // handshake.
  if (exIndex >= 0) {
    SSL_set_ex_data(ssl_, exIndex, exData);
  }
  return SSL_accept(ssl_) == 1;
}

base::Status limitTls(SSL_CTX* ctx, int minVersion, int maxVersion, const std::string& ciphers) {
  if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1) {
    return base::Error{"cannot limit the TLS versions"};
  }
  // The cipher list governs TLS 1.2 and older; TLS 1.3 suites are configured separately and stay
  // as they are.
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    return base::Error{"cannot use the cipher list " + ciphers};
  }
  return {};
}

bool Stream::connectTls(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) {
    return false;
  }
  SSL_set_fd(ssl_, fd_);
  return SSL_connect(ssl_) == 1;
}

// Buffered bytes are returned without waiting for more: with 3 bytes buffered and a size of 10 the
// result is 3, and the socket is not touched. Callers that need a full count must loop, as
// readExact does.
std::size_t Stream::read(char* data, std::size_t size) {
  if (!buffered_.empty()) {
    std::size_t n = std::min(size, buffered_.size());
    std::memcpy(data, buffered_.data(), n);
    buffered_.erase(0, n);
    return n;
  }
  for (;;) {
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, data, static_cast<int>(size));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ssize_t n = ::recv(fd_, data, size, 0);
    // A signal interrupted the call before any data came; that is not an end of stream.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

// Loops because a single send may take only part of the data. On false, some of the bytes may
// already have gone out.
bool Stream::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Stream::readHead(std::string& head) {
  std::string data;
  // Emptying buffered_ first makes read() below go to the connection instead of returning the same
  // bytes again.
  data.swap(buffered_);
  char chunk[4096];
  for (;;) {
    // The search covers all data so far, so a terminator split between two reads is found too.
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = data.substr(0, end + 4);
      // If "abc" arrived right behind the blank line, it is kept here as the start of the body or
      // of the next request.
      buffered_ = data.substr(end + 4);
      return true;
    }
    std::size_t n = read(chunk, sizeof chunk);
    if (n == 0) {
      return false;
    }
    data.append(chunk, n);
  }
}

// A size of 0 succeeds without reading. On false, `out` holds the bytes that came before the
// stream ended.
bool Stream::readExact(std::size_t size, std::string& out) {
  out.clear();
  char chunk[4096];
  while (out.size() < size) {
    // The request is capped at what is missing, so nothing of a following message is consumed: for
    // 5000 bytes, at most 4096 and then at most what remains.
    std::size_t n = read(chunk, std::min(sizeof chunk, size - out.size()));
    if (n == 0) {
      return false;
    }
    out.append(chunk, n);
  }
  return true;
}

void Stream::reset() {
  if (fd_ < 0) {
    return;
  }
  // Lingering switched on with a time of 0 makes close() drop unsent data and send RST.
  linger lingerOption{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::close(fd_);
  // Marks the stream as closed, so that a second reset() or the destructor does not close a
  // descriptor number that may be in use again.
  fd_ = -1;
}

static bool fillAddress(const std::string& address, int port, sockaddr_storage& storage,
                        socklen_t& length) {
  std::memset(&storage, 0, sizeof storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // inet_pton takes only numeric addresses, so this one name is mapped by hand; no resolver is
  // involved.
  std::string literal = address == "localhost" ? "127.0.0.1" : address;
  if (::inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
    return true;
  }
  if (::inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

base::Result<Listener> listenOn(const std::string& address, int backlog) {
  if (!isLoopbackAddress(address)) {
    return base::Error{"refusing to listen on a non-loopback address: " + address};
  }
  // Port 0 below lets the kernel choose a free port; getsockname reads it back after the bind.
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!fillAddress(address, 0, storage, length)) {
    return base::Error{"not an IP address: " + address};
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Error{std::string("socket: ") + std::strerror(errno)};
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return base::Error{"bind/listen on " + address + ": " + std::strerror(errno)};
  }
  socklen_t boundLength = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &boundLength);
  Listener listener;
  listener.fd = fd;
  listener.port = storage.ss_family == AF_INET
                      ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                      : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return listener;
}

int connectTo(const std::string& address, int port) {
  if (!isLoopbackAddress(address)) {
    return -1;
  }
  sockaddr_storage storage;
  socklen_t length = 0;
  if (!fillAddress(address, port, storage, length)) {
    return -1;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small writes at once instead of holding them back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// For "[::1]:8443" the bracket closes at index 4, so the host is "::1", the colon is at 5 and the
// port 8443. `host` and `port` may have been changed even when the result is false.
bool splitHostPort(const std::string& hostPort, std::string& host, int& port) {
  std::size_t colon;
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    if (close == std::string::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
      return false;
    }
    host = hostPort.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
      return false;
    }
    host = hostPort.substr(0, colon);
  }
  // std::stoi throws when there is no number or it does not fit an int; both count as malformed.
  try {
    port = std::stoi(hostPort.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return port > 0 && port < 65536;
}

bool isLoopbackAddress(const std::string& address) {
  if (address == "localhost" || address == "::1") {
    return true;
  }
  in_addr v4;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

// The port field is zero, so the kernel picks the port. The socket never listens, and it is closed
// before the number is returned.
int closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace zelk::httpclient::testing
