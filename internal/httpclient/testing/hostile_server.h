// A loopback HTTP/1.1 server that misbehaves on purpose, for the hostile
// server tests of the client and of the plugin.
//
// The first path segment names the misbehaviour, so one server serves every
// case: an endpoint "http://127.0.0.1:<port>/duplicate" yields requests for
// "/duplicate/api/resolve?...". A well-behaved answer is a resolve answer
// naming the requested project: {"secrets":{"PROJECT":"<project>"}}, so a
// test can tell whose answer it got. Connections are kept alive unless the
// case ends them. A case that pauses takes the pause from the endpoint
// (endpoint("drip", 50ms) serves "/drip,50/..."); the defaults are below.
//
//   ok                 well-behaved
//   duplicate          every answer is sent twice, the copy a pause later (20 ms)
//   idle-408           answers, then, a pause later (100 ms), 408 Request
//                      Timeout and a close
//   idle-408-open      the same, but the connection stays open
//   408-on-reuse       answers the first request of a connection; a later
//                      one gets 408 and a close (the server timed it out
//                      while the request was on its way)
//   short-length       Content-Length 5 for a longer answer (the rest stays)
//   long-length        Content-Length 1000 for the answer, then a close
//   reset-mid-body     100 of 1000 body bytes, then a TCP reset a pause (50 ms)
//                      later
//   stall-headers      reads the request, never answers
//   stall-body         headers and 10 of 100 body bytes, then nothing
//   drip               body "{}" one byte a pause (1 s)
//   gzip-bomb, deflate-bomb, zstd-bomb, br-bomb
//                      kBombBytes of zeros, compressed
//   over-limit         a plain body one byte over the client's limit
//   endless            a body of zeros without end (no length, close-delimited)
//   endless-chunked    the same in chunks
//   endless-redirect   302 to "/ok/..." (same query) with a body without end
//   endless-headers    header lines without end
//   long-header-line   one header line of 200 KiB
//   bad-status         status line "HTTP/1.1 200x OK"
//   two-lengths        two Content-Length headers that differ
//   large-answer       a valid answer with one secret of kLargeAnswerBytes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "internal/base/result.h"
#include "internal/httpclient/testing/accept_loop.h"

namespace zelk::httpclient::testing {

inline constexpr std::size_t kBombBytes = std::size_t{256} << 20;  // 4 x the client limit
inline constexpr std::size_t kLargeAnswerBytes = 16u << 20;

// {"secrets":{"PROJECT":"<project>"}}
std::string resolveAnswerFor(const std::string& project);

class HostileServer {
 public:
  HostileServer();
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  bool started() const { return started_.ok(); }
  const std::string& error() const { return started_.error(); }
  // "http://127.0.0.1:<port>/<kase>", or with its pause: "/<kase>,<ms>"
  std::string endpoint(const std::string& kase) const;
  std::string endpoint(const std::string& kase, std::chrono::milliseconds pause) const;
  int port() const { return loop_.port(); }
  int acceptedCount() const { return loop_.acceptedCount(); }
  // Waits until every request read so far has had all its case sends (a
  // duplicate's copy, an idle 408), so a test need not sleep for them.
  bool waitForQuiet(std::chrono::milliseconds timeout);
  int requestCount() const;  // requests read so far
  // Waits until `count` requests in all have been read.
  bool waitForRequests(int count, std::chrono::milliseconds timeout);
  // Waits until exactly `count` connections are open.
  bool waitForOpen(int count, std::chrono::milliseconds timeout) {
    return loop_.waitForOpen(count, timeout);
  }

 private:
  void serve(Stream& stream);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  int inProgress_ = 0;
  AcceptLoop loop_;  // last: its threads stop before the rest goes
  base::Status started_ = base::Error{"not started"};
};

}  // namespace zelk::httpclient::testing
