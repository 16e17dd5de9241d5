// Blocking socket helpers shared by the test server and the test proxy.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelk::httpclient::testing {

// A connected socket, plain or TLS. Owns the descriptor and the SSL object.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  // Runs the TLS server handshake, with `exData` attached to the SSL object
  // at `exIndex` for the context's callbacks; false on failure.
  bool acceptTls(SSL_CTX* ctx, int exIndex = -1, void* exData = nullptr);
  // Runs the TLS client handshake (what `ctx` verifies is the caller's
  // choice); false on failure.
  bool connectTls(SSL_CTX* ctx);
  SSL* ssl() const { return ssl_; }

  // Up to `size` bytes; 0 at end of stream or on error.
  std::size_t read(char* data, std::size_t size);
  bool writeAll(std::string_view data);

  // Reads up to and including "\r\n\r\n" into `head`; extra bytes stay
  // buffered for readExact. False at end of stream before a full head.
  bool readHead(std::string& head);
  bool readExact(std::size_t size, std::string& out);

  // Closes with a TCP reset instead of an orderly close.
  void reset();

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buffered_;
};

// Limits `ctx` to the TLS versions from `minVersion` to `maxVersion`
// (TLS1_VERSION...; 0 leaves that end open) and, unless "", to the cipher
// list `ciphers` (which may lower the security level: "...:@SECLEVEL=0").
base::Status limitTls(SSL_CTX* ctx, int minVersion, int maxVersion, const std::string& ciphers);

struct Listener {
  int fd = -1;  // owned by the caller
  int port = 0;
};

// Listens on `address` (loopback only) with an ephemeral port.
base::Result<Listener> listenOn(const std::string& address, int backlog);

// Connects to `address`:`port`; -1 on failure.
int connectTo(const std::string& address, int port);

// A port on 127.0.0.1 where nothing listens (bound, then released).
int closedLoopbackPort();

// Splits "host:port" / "[v6]:port"; false when malformed.
bool splitHostPort(const std::string& hostPort, std::string& host, int& port);

}  // namespace zelk::httpclient::testing
