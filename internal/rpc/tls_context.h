// The server side of mutual TLS: our certificate and key, the client
// certificates we trust (and require), TLS 1.2 or later, ALPN "h2".
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zelk::rpc {

class TlsContext {
 public:
  struct Config {
    std::string certificatePem;  // ours, sent to the client
    std::string privateKeyPem;
    // Every certificate here is trusted, and a client must present one
    // that verifies against them.
    std::string clientCaPem;
  };

  static base::Result<std::shared_ptr<TlsContext>> create(const Config& config);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server session on the connected socket `fd`; null when OpenSSL could
  // not make one.
  SSL* newSession(int fd) const;

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace zelk::rpc
