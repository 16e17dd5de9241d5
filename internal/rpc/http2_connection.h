// One accepted connection: its socket, its TLS session (none for h2c), and
// the nghttp2 server session over them. Owned by the server; every method
// runs on the loop thread.
//
// Input is read when the socket is readable and fed to nghttp2, whose
// callbacks drive the calls' transitions; output is whatever nghttp2 has to
// send, written until the socket would block (then the loop waits for it to
// become writable). The connection closes when nghttp2 wants neither, on a
// transport error, or at shutdown; every call still open then sees its
// stream closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/result.h"
#include "internal/rpc/event_loop.h"
#include "internal/rpc/http2_host.h"

typedef struct nghttp2_session nghttp2_session;
typedef struct ssl_st SSL;

namespace zelk::rpc {

class Http2Call;

class Http2Connection final : public IoHandler {
 public:
  // Takes `fd` and `ssl` (null: plain HTTP/2).
  Http2Connection(Http2Host& host, int fd, SSL* ssl);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  base::Status start();
  void onIo(unsigned events) noexcept override;

  // For the calls: the session while open, else null.
  nghttp2_session* session() { return closed_ ? nullptr : session_; }
  // Output is waiting in the session: write it after the current step.
  void scheduleFlush();

  // Shutdown: no new streams (GOAWAY). With `cancelCalls`, resets the
  // streams in flight and closes the connection.
  void goAway(bool cancelCalls);

  bool closed() const { return closed_; }

  // The nghttp2 callbacks' way in (http2_connection.cpp).
  struct Callbacks;

 private:
  base::Status startSession();
  void handshake();
  void readInput();
  void flush();
  void updateWatch();
  void close();
  Http2Call* callOf(std::int32_t streamId);

  Http2Host& host_;
  int fd_;
  SSL* ssl_;
  nghttp2_session* session_ = nullptr;
  bool handshaking_ = false;
  bool closed_ = false;
  bool flushScheduled_ = false;
  bool peerGone_ = false;
  // The transport is waiting for the socket to become writable (a blocked
  // write, or TLS that needs to write to read).
  bool wantWritable_ = false;
  unsigned watching_ = 0;
  std::optional<EventLoop::TimerId> handshakeTimer_;
  std::string out_;
  std::size_t outOffset_ = 0;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Call>> calls_;
};

}  // namespace zelk::rpc
