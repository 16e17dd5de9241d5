#include "internal/httpclient/testing/forward_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "internal/base/ascii.h"
#include "internal/httpclient/testing/accept_loop.h"
#include "internal/httpclient/testing/socket_io.h"

namespace zelk::httpclient::testing {

struct ForwardProxy::Impl {
  std::map<std::string, std::string> hosts;
  ForwardProxyOptions options;
  SSL_CTX* sslCtx = nullptr;
  // Guards `requests`, which serve() appends to while a test may be copying it through
  // ForwardProxy::requests().
  mutable std::mutex mutex;
  std::vector<ProxiedRequest> requests;
  AcceptLoop loop;  // last: its threads use the members above

  void serve(Stream& client);
  // Connects to host:port through the host map; -1 when refused.
  int dial(const std::string& hostPort);
};

int ForwardProxy::Impl::dial(const std::string& hostPort) {
  std::string host;
  int port = 0;
  if (!splitHostPort(hostPort, host, port)) {
    return -1;
  }
  // The constructor stores the map's keys in lower case, so the lookup must use the same form:
  // "API.zelk.test" finds "api.zelk.test".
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

// Copies bytes both ways until either side ends; the client side may be
// TLS.
void relay(Stream& client, int upstream) {
  char buffer[16384];
  for (;;) {
    // TLS may already hold decrypted bytes that poll() cannot see, because they have left the
    // socket. In that case skip the wait and read them at once, or the tunnel could hang with data
    // in hand.
    if (client.ssl() == nullptr || SSL_pending(client.ssl()) == 0) {
      pollfd fds[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Any event counts, hang-up and error too: recv() then returns 0 or less and ends the relay.
      // That test comes first, so a negative count never reaches the cast.
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0 || !client.writeAll(std::string_view(buffer, static_cast<std::size_t>(n)))) {
          return;
        }
      }
      if (fds[0].revents == 0) {
        continue;
      }
    }
    std::size_t n = client.read(buffer, sizeof buffer);
    if (n == 0) {
      return;
    }
    // send() may take only part of the buffer, so go on from where it stopped. MSG_NOSIGNAL makes
    // a closed target an error here instead of a SIGPIPE that would end the test process.
    for (std::size_t sent = 0; sent < n;) {
      ssize_t m = ::send(upstream, buffer + sent, n - sent, MSG_NOSIGNAL);
      if (m <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(m);
    }
  }
}

}  // namespace

void ForwardProxy::Impl::serve(Stream& client) {
  if (sslCtx != nullptr && !client.acceptTls(sslCtx)) {
    return;
  }
  std::string head;
  if (client.readHead(head)) {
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
        // Without a colon, find() gives npos and the whole field becomes the name, with an empty
        // value.
        std::string name = field.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(name, value);
        // These concern only the link between client and proxy. They are still recorded for the
        // test, but are not passed on to the target.
        bool hopByHop = base::equalsIgnoringAsciiCase(name, "Proxy-Connection") ||
                        base::equalsIgnoringAsciiCase(name, "Proxy-Authorization") ||
                        base::equalsIgnoringAsciiCase(name, "Connection");
        if (!hopByHop) {
          rest += field + "\r\n";
        }
        pos = end + 2;
      }
      {
        // Recorded before any dialing or answering, so refused requests are listed too and a
        // client that has its reply can count on finding its request here.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
    }
    if (request.method == "CONNECT" && options.silentConnect) {
      char byte;
      client.read(&byte, 1);  // until the client gives up (or stop())
    } else if (request.method == "CONNECT" && !options.connectReply.empty()) {
      client.writeAll(options.connectReply);
    } else if (request.method == "CONNECT") {
      int upstream = dial(request.target);
      if (upstream < 0) {
        client.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else {
        // The loop knows the target socket while the relay runs, since the relay waits in poll()
        // without a timeout.
        loop.track(upstream);
        if (client.writeAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
          relay(client, upstream);
        }
        // Untracked before the close, because a closed descriptor's number can be given to another
        // socket at once.
        loop.untrack(upstream);
        ::close(upstream);
      }
    } else if (request.target.rfind("http://", 0) == 0) {
      std::string afterScheme = request.target.substr(7);
      auto slash = afterScheme.find('/');
      std::string authority = afterScheme.substr(0, slash);
      std::string path = slash == std::string::npos ? "/" : afterScheme.substr(slash);
      // A closing bracket at the end means an IPv6 literal without a port: its colons belong to
      // the address, so "[::1]" becomes "[::1]:80".
      if (authority.find(':') == std::string::npos || authority.back() == ']') {
        authority += ":80";
      }
      int upstream = dial(authority);
      if (upstream < 0) {
        client.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else {
        loop.track(upstream);
        std::string forwarded =
            request.method + " " + path + " HTTP/1.1\r\n" + rest + "Connection: close\r\n\r\n";
        Stream upstreamStream(upstream);
        if (upstreamStream.writeAll(forwarded)) {
          // The target closes after its reply; copy it all back.
          char buffer[16384];
          for (;;) {
            std::size_t n = upstreamStream.read(buffer, sizeof buffer);
            if (n == 0 || !client.writeAll(std::string_view(buffer, n))) {
              break;
            }
          }
        }
        loop.untrack(upstream);
      }
    } else {
      client.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
  }
}

ForwardProxy::ForwardProxy(HostMap hosts, ForwardProxyOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  // With only one of the two files set, the proxy speaks plain HTTP.
  if (!options.certFile.empty() && !options.keyFile.empty()) {
    tls_ = true;
    impl_->sslCtx = SSL_CTX_new(TLS_server_method());
    if (impl_->sslCtx == nullptr ||
        SSL_CTX_use_certificate_chain_file(impl_->sslCtx, options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->sslCtx, options.keyFile.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      error_ = "cannot load the proxy certificate and key";
      return;
    }
    if (base::Status limited = limitTls(impl_->sslCtx, options.tlsMinVersion, options.tlsMaxVersion,
                                        options.tlsCiphers);
        !limited) {
      error_ = limited.error();
      return;
    }
  }
  // Must be complete before the loop starts, as dial() reads the map from the connection threads
  // without the mutex.
  for (auto& [name, address] : hosts) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    impl_->hosts[lower] = address;
  }
  const base::Status started = impl_->loop.start(
      "127.0.0.1", [impl = impl_.get()](Stream& client, int) { impl->serve(client); });
  port_ = impl_->loop.port();
  error_ = started.error();
}

ForwardProxy::~ForwardProxy() {
  // Stop the threads first: they use the TLS context and the rest of Impl, which go away next.
  impl_->loop.stop();
  if (impl_->sslCtx != nullptr) {
    SSL_CTX_free(impl_->sslCtx);
  }
}

std::string ForwardProxy::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<ProxiedRequest> ForwardProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace zelk::httpclient::testing
