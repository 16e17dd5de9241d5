// The libcurl implementation of Client, with its settings.
//
// defaultClient() is makeClient({}) made once per process; tests make their
// own with shorter limits, a given proxy configuration or name overrides.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpclient/http_client.h"
#include "internal/httpclient/proxy_config.h"

namespace zelk::httpclient {

// What a client sends when nobody named the program (setDefaultUserAgent).
inline constexpr const char* kDefaultUserAgent = "zelk-httpclient";

struct ClientOptions {
  // Name lookup and TCP connect, and the TLS handshake within it.
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  long maxIdleConnections = 100;
  int maxIdlePerHost = 2;
  std::chrono::seconds maxIdleTime{90};
  std::chrono::seconds keepAliveIdle{30};
  // nullopt: the environment's, read once per process.
  std::optional<ProxyConfig> proxy{};
  // Extra trust: nullopt reads SSL_CERT_FILE / SSL_CERT_DIR when the
  // client is made; "" means the system default.
  std::optional<std::string> caFile{};
  std::optional<std::string> caDir{};
  // Fixed name resolution, curl's "host:port:address" form (tests).
  std::vector<std::string> resolve{};
  // Name servers for the c-ares resolver of the static build, curl's
  // "host:port,..." form (tests); "" means /etc/resolv.conf.
  std::string dnsServers{};
  std::string userAgent = kDefaultUserAgent;
};

std::shared_ptr<Client> makeClient(ClientOptions options = {});

}  // namespace zelk::httpclient
