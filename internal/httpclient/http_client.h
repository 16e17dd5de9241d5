// The process-wide HTTP client (libcurl underneath).
//
// One shared instance with a connection pool, used concurrently by every
// exchange. It follows redirects, honours proxy variables, asks for gzip and
// undoes it, and ends a pending exchange as soon as the request's context is
// cancelled. A GET that an HTTP/2 server never processed (its stream above a
// GOAWAY's last-stream-id, or refused) is sent again on a new connection, a
// few times at most; one the server processed and then cut off fails.
//
// Send failures are one error text: `Get "<url>": <cause>`, where the word
// is the method with only its first letter in upper case and the URL is the
// one being requested when the failure came (for the redirect limit, the
// redirect that was not followed), its password shown as "***". A context
// cancelled before the response headers arrived ends in
// `<Method> "<url>": context canceled`; a cancellation or any other failure
// after them counts as the end of the body (ok, with the bytes so far).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace zelk::httpclient {

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. Authorization
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // as received
  std::string body{};  // whole body, gzip undone; on a read error, the bytes read so far
};

// Receives the outcome of an exchange started with Client::start: the
// response, or the error text `Get "<url>": <cause>`.
using Completion = std::function<void(base::Result<Response>)>;

class Client {
 public:
  virtual ~Client() = default;
  // Starts the exchange and returns without waiting for it: `done` is
  // called exactly once with the outcome, on the client's own thread (on the
  // caller's, before start() returns, for a request that fails before it
  // goes out). `done` must neither block nor throw; it may start another
  // exchange, but not send() one. When what `done` holds is the client's
  // last owner, the client is destroyed on another thread. `ctx` is kept
  // until then. Destroying the client ends pending exchanges as cancelled.
  virtual void start(std::shared_ptr<const base::Context> ctx, Request request,
                     Completion done) = 0;
  // start(), waiting for the outcome.
  base::Result<Response> send(const base::Context& ctx, const Request& request);
};

// The one process-wide client; made on first use. Proxy variables and
// SSL_CERT_FILE / SSL_CERT_DIR are read then, once per process.
std::shared_ptr<Client> defaultClient();

// The User-Agent the process-wide client sends, for the program to name
// itself with. Takes effect only before the first defaultClient(); returns
// whether it did. A value with a control character is refused.
bool setDefaultUserAgent(std::string userAgent);

}  // namespace zelk::httpclient
