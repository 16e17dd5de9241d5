/*
 * Serves HTTP/1.1 answers that are broken, slow, oversized or endless, picked by the first path
 * segment of the request. serve() runs per connection and loops over its requests: cases that
 * leave the connection usable go round again, the others return. An optional number after a comma
 * in the segment sets the case's pause in milliseconds. The request counters are shared between
 * connection threads and the test under mutex_, and changed_ wakes waitForQuiet() and
 * waitForRequests().
 */
#include "internal/httpclient/testing/hostile_server.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/httpclient/body_reader.h"
#include "internal/httpclient/testing/bombs.h"

namespace zelk::httpclient::testing {
namespace {

using namespace std::chrono_literals;

// Value of `key` in a raw query, undecoded.
std::string queryValue(const std::string& target, const std::string& key) {
  // For "/ok?a=1&project=p1" and "project", the first pair "a=1" is passed over and the second
  // gives "p1". The first match wins, and a missing key gives "".
  const auto question = target.find('?');
  if (question == std::string::npos) return "";
  std::string query = target.substr(question + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    // The last pair has no '&' after it, so npos is cut down to the query's length; `at` then
    // moves past the end and the loop stops.
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

// `headers` must end in CRLF itself, so that the one added here forms the blank line that closes
// the head.
std::string head(const std::string& statusLine, const std::string& headers) {
  return statusLine + "\r\n" + headers + "\r\n";
}

std::string answer(const std::string& body, const std::string& extraHeaders = "") {
  return head("HTTP/1.1 200 OK", "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n" + extraHeaders) +
         body;
}

// Writes zeros until the client goes away.
void endlessZeros(Stream& stream, bool chunked) {
  const std::string zeros(64 * 1024, '0');
  // 10000 is hexadecimal for 65536, the 64 * 1024 zeros in the chunk. The final chunk of size 0 is
  // never sent, so the body has no end.
  const std::string chunk = "10000\r\n" + zeros + "\r\n";
  while (stream.writeAll(chunked ? chunk : zeros)) {
  }
}

// Waits until the client closes the connection (or the server stops).
void waitForClose(Stream& stream) {
  char byte;
  while (stream.read(&byte, 1) > 0) {
  }
}

}  // namespace

std::string resolveAnswerFor(const std::string& project) {
  return "{\"secrets\":{\"PROJECT\":\"" + project + "\"}}";
}

HostileServer::HostileServer() {
  // The threads call back into this object, which is why the destructor stops the loop before
  // anything else goes away.
  started_ = loop_.start("127.0.0.1", [this](Stream& stream, int) { serve(stream); });
}

HostileServer::~HostileServer() { loop_.stop(); }

std::string HostileServer::endpoint(const std::string& kase) const {
  return "http://127.0.0.1:" + std::to_string(loop_.port()) + "/" + kase;
}

std::string HostileServer::endpoint(const std::string& kase,
                                    std::chrono::milliseconds pause) const {
  // A pause of 200 ms on "drip" gives the segment "drip,200", which serve() takes apart again.
  return endpoint(kase + "," + std::to_string(pause.count()));
}

// Quiet means that no request is being served right now, so this returns true at once if none has
// come in yet.
bool HostileServer::waitForQuiet(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return inProgress_ == 0; });
}

int HostileServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HostileServer::waitForRequests(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A request counts as soon as its head is read, so this can return before any of its answer is
  // sent.
  return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

void HostileServer::serve(Stream& stream) {
  std::string request;
  int served = 0;
  while (stream.readHead(request)) {
    ++served;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      ++inProgress_;
    }
    changed_.notify_all();
    // Whichever way this request's sends end.
    struct Done {
      HostileServer* server;
      ~Done() {
        {
          std::lock_guard lock(server->mutex_);
          // The destructor runs on each way out of the loop body, the many returns included, so
          // inProgress_ cannot stay raised and block waitForQuiet().
          --server->inProgress_;
        }
        server->changed_.notify_all();
      }
    } done{this};
    const auto firstSpace = request.find(' ');
    const auto secondSpace = request.find(' ', firstSpace + 1);
    const std::string target = request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // The search starts at 1 to pass the leading slash. "/drip,200/api?project=p" has the next one
    // at 9, so the segment is the 8 characters "drip,200" and the case is "drip".
    const auto slash = target.find_first_of("/?", 1);
    const std::string segment = target.substr(1, slash == std::string::npos ? slash : slash - 1);
    const auto comma = segment.find(',');
    const std::string kase = segment.substr(0, comma);
    // The case's pause, from the endpoint or the case's default.
    const auto pause = [&](std::chrono::milliseconds fallback) {
      return comma == std::string::npos
                 ? fallback
                 : std::chrono::milliseconds(std::atoi(segment.c_str() + comma + 1));
    };
    // The answer names the project asked for, so a test can tell when a client has matched an
    // answer to the wrong request.
    const std::string body = resolveAnswerFor(queryValue(target, "project"));

    if (kase == "ok") {
      if (!stream.writeAll(answer(body))) return;
    } else if (kase == "duplicate") {
      // The copy comes a moment later, as from a proxy that repeats it.
      if (!stream.writeAll(answer(body))) return;
      std::this_thread::sleep_for(pause(20ms));
      // No request is waiting for this copy. A client that reuses the connection could take it for
      // the answer to its next request.
      if (!stream.writeAll(answer(body))) return;
    } else if (kase == "idle-408" || kase == "idle-408-open") {
      if (!stream.writeAll(answer(body))) return;
      std::this_thread::sleep_for(pause(100ms));
      const std::string timeout =
          head("HTTP/1.1 408 Request Timeout", "Content-Length: 7\r\nConnection: close\r\n") +
          "timeout";
      // "idle-408" ends the connection here, while "idle-408-open" goes on reading despite the
      // header announcing a close.
      if (!stream.writeAll(timeout) || kase == "idle-408") return;
    } else if (kase == "408-on-reuse") {
      // `served` counts per connection, so a retry on a new connection gets a normal answer.
      if (served > 1) {
        stream.writeAll(
            head("HTTP/1.1 408 Request Timeout", "Content-Length: 7\r\nConnection: close\r\n") +
            "timeout");
        return;
      }
      if (!stream.writeAll(answer(body))) return;
    } else if (kase == "short-length") {
      // Even with an empty project the body has 26 bytes, so at least 21 are left on the open
      // connection after the 5 announced.
      if (!stream.writeAll(head("HTTP/1.1 200 OK", "Content-Length: 5\r\n") + body)) return;
    } else if (kase == "long-length") {
      // With a short project far fewer than 1000 bytes follow, and the body breaks off when the
      // connection ends.
      stream.writeAll(head("HTTP/1.1 200 OK", "Content-Length: 1000\r\n") + body);
      return;
    } else if (kase == "reset-mid-body") {
      stream.writeAll(head("HTTP/1.1 200 OK", "Content-Length: 1000\r\n") + std::string(100, ' '));
      // Gives the client time to read the first 100 bytes, as a reset can discard data that is
      // still unread.
      std::this_thread::sleep_for(pause(50ms));
      stream.reset();
      return;
    } else if (kase == "stall-headers") {
      waitForClose(stream);
      return;
    } else if (kase == "stall-body") {
      // Sends 10 of the 100 bytes announced, then nothing more.
      stream.writeAll(head("HTTP/1.1 200 OK", "Content-Length: 100\r\n") + "{\"secrets\"");
      waitForClose(stream);
      return;
    } else if (kase == "drip") {
      if (!stream.writeAll(head("HTTP/1.1 200 OK", "Content-Length: 2\r\n"))) return;
      // At the default pause the two bytes arrive about one and two seconds after the headers, so
      // the transfer keeps moving but is slow as a whole.
      for (const char c : std::string("{}")) {
        std::this_thread::sleep_for(pause(1s));
        if (!stream.writeAll(std::string(1, c))) return;
      }
    } else if (kase.size() > 5 && kase.ends_with("-bomb")) {
      // "gzip-bomb" gives "gzip". A name other than gzip, deflate or zstd gets the brotli data,
      // labelled with the name as it was given.
      const std::string coding = kase.substr(0, kase.size() - 5);
      const std::string& bomb = coding == "gzip"      ? gzipBomb(kBombBytes)
                                : coding == "deflate" ? deflateBomb(kBombBytes)
                                : coding == "zstd"    ? zstdBomb(kBombBytes)
                                                      : brotliBomb(kBombBytes);
      if (!stream.writeAll(head("HTTP/1.1 200 OK", "Content-Encoding: " + coding +
                                                       "\r\nContent-Length: " +
                                                       std::to_string(bomb.size()) + "\r\n")) ||
          !stream.writeAll(bomb)) {
        return;
      }
    } else if (kase == "over-limit") {
      // One byte above the client's limit, with an honest Content-Length, so it can be refused
      // from the headers alone.
      const std::size_t size = kMaxBodyBytes + 1;
      if (!stream.writeAll(
              head("HTTP/1.1 200 OK", "Content-Length: " + std::to_string(size) + "\r\n"))) {
        return;
      }
      const std::string zeros(1 << 20, '0');
      for (std::size_t sent = 0; sent < size; sent += zeros.size()) {
        // The last block is cut to what remains, so that exactly `size` bytes are sent.
        if (!stream.writeAll(std::string_view(zeros).substr(0, size - sent))) return;
      }
    } else if (kase == "endless" || kase == "endless-chunked") {
      const bool chunked = kase == "endless-chunked";
      // The plain form gives no length, so by HTTP/1.1 rules its body lasts until the connection
      // closes.
      if (stream.writeAll(head("HTTP/1.1 200 OK", chunked ? "Transfer-Encoding: chunked\r\n"
                                                          : "Connection: close\r\n"))) {
        endlessZeros(stream, chunked);
      }
      return;
    } else if (kase == "endless-redirect") {
      // Points at the "ok" case with the same query. A client that insists on reading the
      // redirect's body to its end never gets there.
      const std::string location = "/ok/api/resolve" + target.substr(target.find('?'));
      if (stream.writeAll(
              head("HTTP/1.1 302 Found", "Location: " + location + "\r\nConnection: close\r\n"))) {
        endlessZeros(stream, false);
      }
      return;
    } else if (kase == "endless-headers") {
      if (!stream.writeAll("HTTP/1.1 200 OK\r\n")) return;
      // Each line has 10 + 1000 + 2 = 1012 bytes, so a write carries 64768. The blank line that
      // would end the headers never comes.
      const std::string line = "X-Filler: " + std::string(1000, 'x') + "\r\n";
      std::string lines;
      for (int i = 0; i < 64; ++i) lines += line;
      while (stream.writeAll(lines)) {
      }
      return;
    } else if (kase == "long-header-line") {
      stream.writeAll(head("HTTP/1.1 200 OK",
                           "X-Long: " + std::string(200 * 1024, 'x') +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
                      body);
      // Holds the connection open until the client has dealt with the line of over 200 KiB.
      waitForClose(stream);
      return;
    } else if (kase == "bad-status") {
      // Only the status code is malformed; the length is right and the connection stays open for
      // another request.
      if (!stream.writeAll("HTTP/1.1 200x OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body)) {
        return;
      }
    } else if (kase == "two-lengths") {
      // The extra space makes the bytes sent fit the larger length, so a client that trusts either
      // value gets a complete body: 26 or 27 bytes for an empty project.
      stream.writeAll(head("HTTP/1.1 200 OK",
                           "Content-Length: " + std::to_string(body.size()) +
                               "\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n") +
                      body + " ");
      return;
    } else if (kase == "large-answer") {
      const std::string large =
          "{\"secrets\":{\"LARGE\":\"" + std::string(kLargeAnswerBytes, 'x') + "\"}}";
      if (!stream.writeAll(answer(large))) return;
    } else {
      stream.writeAll(head("HTTP/1.1 404 Not Found", "Content-Length: 0\r\n"));
      return;
    }
  }
}

}  // namespace zelk::httpclient::testing
