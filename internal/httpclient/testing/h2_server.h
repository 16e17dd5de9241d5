// A real HTTP/2 server over TLS on loopback (nghttp2's server API), for
// tests of how the client meets servers and load balancers that end
// connections: GOAWAY after some requests or with a chosen last-stream-id,
// REFUSED_STREAM, a request read and then cut off, and frames a client must
// refuse.
//
// Every GET that is answered gets 200 and {"secrets":{"PATH":"<path>"}}, so
// a test can tell whose answer it got. Connections end gracefully: the
// server flushes what it sent, shuts its side down and reads what the client
// still sends until the client closes, so no frame is lost to a TCP reset.
//
//   TestCa ca;
//   H2Server server({.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile(),
//                    .goawayAfter = 100});
//   client->send(ctx, {.url = server.url("/x")});
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace zelk::httpclient::testing {

// Frames that break the protocol, sent instead of an answer.
enum class H2Fault {
  kNone,
  kPushPromise,          // a PUSH_PROMISE, though the client disabled push
  kContinuationFlood,    // a HEADERS frame followed by CONTINUATION frames without end
  kDataBeforeHeaders,    // a DATA frame on the stream before any HEADERS
  kGoawayProtocolError,  // GOAWAY with PROTOCOL_ERROR naming no stream, then close
  kRstProtocolError,     // RST_STREAM with PROTOCOL_ERROR
};

struct H2Options {
  std::string certFile{};  // PEM, e.g. from TestCa
  std::string keyFile{};
  // Answers wait until this many requests are in on the connection (or
  // `batchWait` passed), so a test can have several streams in flight.
  int batch = 1;
  std::chrono::milliseconds batchWait{2000};
  // After this many requests on a connection: answer them, then GOAWAY
  // naming the last of them, close. Later requests are never processed.
  // 0: never.
  int goawayAfter = 0;
  // On the first connection, once a batch is in: answer the streams up to
  // this id, then GOAWAY naming it, close; the others were never processed.
  // -1: none.
  int goawayLastStreamId = -1;
  // The first `refuseFirst` requests the server receives are refused with
  // RST_STREAM REFUSED_STREAM.
  int refuseFirst = 0;
  // Every request is read and then the connection ends without an answer:
  // GOAWAY naming the request (it was processed), close.
  bool cutOff = false;
  // Answers with headers and half the body, then RST_STREAM INTERNAL_ERROR.
  bool resetMidBody = false;
  H2Fault fault = H2Fault::kNone;
};

class H2Server {
 public:
  explicit H2Server(H2Options options);
  ~H2Server();  // closes every connection, joins threads
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "https://127.0.0.1:port" + path.
  std::string url(const std::string& path = "") const;

  int requestCount() const;     // requests received (refused ones too)
  int answeredCount() const;    // 200 answers sent
  int connectionCount() const;  // connections accepted

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string error_;
};

// {"secrets":{"PATH":"<path>"}}, the answer to a GET of `path`.
std::string h2AnswerFor(const std::string& path);

}  // namespace zelk::httpclient::testing
