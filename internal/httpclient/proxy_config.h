// Proxy selection from HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
//
// Each variable is also read in lower case; the upper-case name wins when
// it is set and not empty. The environment is read once per process.
// Requests to "localhost" and to loopback addresses never use a proxy.
#pragma once

#include <string>

namespace zelk::httpclient {

struct ProxyConfig {
  std::string httpProxy{};   // for http:// URLs
  std::string httpsProxy{};  // for https:// URLs
  std::string noProxy{};     // comma-separated exclusions

  // Reads the variables now.
  static ProxyConfig fromEnvironment();
};

// The environment's configuration, read on the first call.
const ProxyConfig& environmentProxyConfig();

// The proxy URL for a request to `scheme`://`host`:`port`, or "" for a
// direct connection. `host` is a name or an IP literal (no brackets);
// `port` is the effective port (80/443 when the URL has none). A proxy
// value without a scheme is taken as http://.
std::string proxyFor(const ProxyConfig& config, const std::string& scheme, const std::string& host,
                     int port);

}  // namespace zelk::httpclient
