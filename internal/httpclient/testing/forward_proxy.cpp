#include "internal/httpclient/testing/forward_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "internal/httpclient/testing/socket_io.h"

namespace zelk::httpclient::testing {

struct ForwardProxy::Impl {
  std::map<std::string, std::string> hosts;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread acceptThread;

  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<ProxiedRequest> requests;
  std::set<int> openFds;
  std::vector<std::thread> threads;

  void acceptLoop();
  void serve(std::unique_ptr<Stream> client);
  // Connects to host:port through the host map; -1 when refused.
  int dial(const std::string& hostPort);
  void track(int fd, bool open) {
    std::lock_guard lock(mutex);
    if (open) {
      openFds.insert(fd);
    } else {
      openFds.erase(fd);
    }
  }
};

void ForwardProxy::Impl::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    openFds.insert(fd);
    threads.emplace_back(
        [this, s = std::make_unique<Stream>(fd)]() mutable { serve(std::move(s)); });
  }
}

int ForwardProxy::Impl::dial(const std::string& hostPort) {
  std::string host;
  int port = 0;
  if (!splitHostPort(hostPort, host, port)) {
    return -1;
  }
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto mapped = hosts.find(lower);
  std::string address = mapped != hosts.end() ? mapped->second : lower;
  if (address == "localhost") {
    address = "127.0.0.1";
  }
  return connectTo(address, port);  // refuses non-loopback addresses
}

namespace {

// Copies bytes both ways until either side ends.
void relay(int a, int b) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      int to = i == 0 ? b : a;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          return;
        }
        sent += m;
      }
    }
  }
}

}  // namespace

void ForwardProxy::Impl::serve(std::unique_ptr<Stream> client) {
  std::string head;
  if (client->readHead(head)) {
    ProxiedRequest request;
    auto lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    auto s1 = line.find(' ');
    auto s2 = line.rfind(' ');
    std::string rest;  // header lines after the request line
    if (s1 != std::string::npos && s2 > s1) {
      request.method = line.substr(0, s1);
      request.target = line.substr(s1 + 1, s2 - s1 - 1);
      std::size_t pos = lineEnd + 2;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) {
          break;
        }
        std::string field = head.substr(pos, end - pos);
        auto colon = field.find(':');
        std::string name = field.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(name, value);
        bool hopByHop = equalsIgnoreCase(name, "Proxy-Connection") ||
                        equalsIgnoreCase(name, "Proxy-Authorization") ||
                        equalsIgnoreCase(name, "Connection");
        if (!hopByHop) {
          rest += field + "\r\n";
        }
        pos = end + 2;
      }
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
    }
    if (request.method == "CONNECT") {
      int upstream = dial(request.target);
      if (upstream < 0) {
        client->writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else {
        track(upstream, true);
        if (client->writeAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
          relay(client->fd(), upstream);
        }
        track(upstream, false);
        ::close(upstream);
      }
    } else if (request.target.rfind("http://", 0) == 0) {
      std::string afterScheme = request.target.substr(7);
      auto slash = afterScheme.find('/');
      std::string authority = afterScheme.substr(0, slash);
      std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
      if (authority.find(':') == std::string::npos || authority.back() == ']') {
        authority += ":80";
      }
      int upstream = dial(authority);
      if (upstream < 0) {
        client->writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else {
        track(upstream, true);
        std::string forwarded =
            request.method + " " + path + " HTTP/1.1\r\n" + rest + "Connection: close\r\n\r\n";
        Stream upstreamStream(upstream);
        if (upstreamStream.writeAll(forwarded)) {
          // The target closes after its reply; copy it all back.
          char buffer[16384];
          for (;;) {
            std::size_t n = upstreamStream.read(buffer, sizeof buffer);
            if (n == 0 || !client->writeAll(std::string_view(buffer, n))) {
              break;
            }
          }
        }
        track(upstream, false);
      }
    } else {
      client->writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
  }
  track(client->fd(), false);
}

ForwardProxy::ForwardProxy(HostMap hosts) : impl_(std::make_unique<Impl>()) {
  for (auto& [name, address] : hosts) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    impl_->hosts[lower] = address;
  }
  impl_->listenFd = listenOn("127.0.0.1", 128, port_, error_);
  if (impl_->listenFd < 0) {
    return;
  }
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

ForwardProxy::~ForwardProxy() {
  if (impl_->wakeFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->openFds) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  if (impl_->acceptThread.joinable()) {
    impl_->acceptThread.join();
  }
  for (auto& thread : impl_->threads) {
    thread.join();
  }
  if (impl_->listenFd >= 0) {
    ::close(impl_->listenFd);
  }
  if (impl_->wakeFd >= 0) {
    ::close(impl_->wakeFd);
  }
}

std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ProxiedRequest> ForwardProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace zelk::httpclient::testing
