// A real HTTP/1.1 server on a loopback address, for tests.
//
// Threaded (one thread per connection), keep-alive, optional TLS. Every
// request is recorded with the connection it came on, so tests can count
// connections. A handler decides each reply: any status, headers and body,
// gzip, redirects, slow bodies, stalls and resets.
//
//   TestServer server([](const RecordedRequest& r) {
//     return Reply::text(200, "hello " + r.path);
//   });
//   ASSERT_TRUE(server.started()) << server.error();
//   client->send(ctx, {.url = server.url("/api/resolve?env=prod")});
//   EXPECT_EQ(server.requests().at(0).rawQuery, "env=prod");
//
// Only loopback addresses (127.0.0.0/8, ::1) can be bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::httpclient::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;    // as on the request line
  std::string path;      // target up to "?"
  std::string rawQuery;  // after "?", as sent
  HeaderList headers;    // in order, names as sent
  std::string body;
  int connection = 0;       // 1 for the first accepted connection, 2 for the next...
  std::string alpnOffered;  // TLS: the client's ALPN list, comma-separated

  // First value of a header (case-insensitive name); "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What the server does when it reaches a fault.
enum class Fault {
  kNone,
  kStallBeforeHeaders,  // read the request, send nothing until released
  kStallAfterBody,      // send headers and `faultAfterBytes` body bytes, then wait
  kResetBeforeHeaders,  // read the request, then reset the connection
  kCloseBeforeHeaders,  // read the request, then close the connection
  kResetAfterBody,      // send headers and `faultAfterBytes` body bytes, then reset
  kCloseAfterBody,      // send headers and `faultAfterBytes` body bytes, then close
};

struct Reply {
  int status = 200;
  HeaderList headers;  // Content-Length is added unless set here
  std::string body;
  bool gzip = false;  // body sent gzip-compressed with Content-Encoding: gzip
  Fault fault = Fault::kNone;
  std::size_t faultAfterBytes = 0;  // counted in the bytes on the wire
  // A slow body: sent in pieces of `pieceSize` bytes with `pause` between.
  std::size_t pieceSize = 0;
  std::chrono::milliseconds pause{0};

  static Reply text(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // a loopback address; "::1" for IPv6
    // TLS when both are set (PEM files, e.g. from TestCa).
    std::string certFile{};
    std::string keyFile{};
    // TLS versions (TLS1_VERSION...; 0: OpenSSL's default) and cipher list
    // ("AES128-SHA:@SECLEVEL=0" for a server of the old days; "": default).
    int tlsMinVersion = 0;
    int tlsMaxVersion = 0;
    std::string tlsCiphers{};
    // Accept connections but never read or answer: stalls a TLS handshake
    // or a client waiting for its response headers.
    bool silent = false;
  };

  explicit TestServer(Handler handler = nullptr);
  TestServer(Handler handler, Options options);
  ~TestServer();  // releases stalls, closes every connection, joins threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  // "127.0.0.1:port" ("[::1]:port" for IPv6).
  std::string hostPort() const;
  // "http://127.0.0.1:port" + path ("https://" with TLS).
  std::string url(const std::string& path = "") const;
  // The same port under another host name, e.g. url("localhost", "/x").
  std::string urlFor(const std::string& host, const std::string& path = "") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  int connectionCount() const;      // connections accepted so far
  int openConnectionCount() const;  // connections not yet closed
  // Waits until exactly `count` connections are open; false after `timeout`.
  bool waitForOpenConnections(int count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

  int stalledCount() const;  // replies stalled right now
  // Waits until `count` replies are stalled; false after `timeout`.
  bool waitForStalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `count` requests were received; false after `timeout`.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Lets every stalled reply go on: it closes its connection. A stall also
  // ends by itself when the client closes the connection.
  void releaseStalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  int port_ = 0;
  bool tls_ = false;
  std::string address_;
};

// A listening socket whose accept queue is full and never drained: a
// connection attempt to it hangs in the TCP handshake (SYNs are dropped).
class BlockedListener {
 public:
  BlockedListener();
  ~BlockedListener();
  BlockedListener(const BlockedListener&) = delete;
  BlockedListener& operator=(const BlockedListener&) = delete;

  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;

 private:
  int listenFd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
  std::string error_;
};

// True for 127.0.0.0/8 and ::1 (and "localhost").
bool isLoopbackAddress(const std::string& address);

}  // namespace zelk::httpclient::testing
