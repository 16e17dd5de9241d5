// Client options for tests and benchmarks that must not depend on the
// machine's environment.
#pragma once

#include "internal/httpclient/curl_client.h"

namespace zelk::httpclient::testing {

// No proxy and the system's trust only, whatever HTTP_PROXY, SSL_CERT_FILE
// and the like say.
inline ClientOptions isolated() {
  ClientOptions options;
  options.proxy = ProxyConfig{};
  options.caFile = "";
  options.caDir = "";
  return options;
}

}  // namespace zelk::httpclient::testing
