// A real forward HTTP proxy on loopback, for tests.
//
// Handles absolute-form requests ("GET http://host:port/path HTTP/1.1",
// forwarded with "Connection: close") and CONNECT tunnels. Target host
// names are mapped through `hosts` (name -> loopback address); a target
// that is not a loopback address after mapping is refused with 502, so no
// test can reach past the machine. Every request line is recorded.
//
// Options make it an HTTPS proxy (TLS with its own certificate), one that
// answers every CONNECT with a fixed status line, or one that never answers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient::testing {

struct ProxiedRequest {
  std::string method;  // "GET", "CONNECT"...
  std::string target;  // absolute URL, or host:port for CONNECT
  HeaderList headers;
};

// Target host name -> loopback address, e.g. {{"api.zelk.test", "127.0.0.1"}}.
using HostMap = std::map<std::string, std::string>;

struct ForwardProxyOptions {
  // TLS when both are set (PEM files, e.g. from TestCa).
  std::string certFile{};
  std::string keyFile{};
  // TLS versions and cipher list, as for TestServer::Options.
  int tlsMinVersion = 0;
  int tlsMaxVersion = 0;
  std::string tlsCiphers{};
  // Every CONNECT gets this head instead of a tunnel, e.g.
  // "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n". "": tunnel.
  std::string connectReply{};
  // Reads CONNECT requests and never answers them.
  bool silentConnect = false;
};

class ForwardProxy {
 public:
  // e.g. {{"api.zelk.test", "127.0.0.1"}}
  explicit ForwardProxy(HostMap hosts = {}, ForwardProxyOptions options = {});
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:port" ("https://" with TLS)

  std::vector<ProxiedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::string error_;
};

}  // namespace zelk::httpclient::testing
