/*
 * Moves bytes between a socket, plain or through TLS, and an nghttp2 server session, and turns the
 * session's callbacks into transitions of the calls kept in calls_. An I/O event finishes the
 * handshake if one is under way, then reads into the session, then flushes what the session wants
 * to send. calls_ owns the calls while nghttp2 holds raw pointers to them as stream user data, so
 * the two have to change together. Whatever ends the connection passes through close(), which
 * takes effect once. Code running inside an nghttp2 callback must not flush or close directly,
 * since that could delete the session beneath its caller; it uses scheduleFlush().
 */
#include "internal/rpc/http2_connection.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>

#include "internal/rpc/http2_call.h"
#include "internal/rpc/socket.h"

namespace zelk::rpc {

namespace {

// Streams a client may hold open at once.
constexpr std::uint32_t kMaxConcurrentStreams = 16384;
// What a client may send on one stream before we grant more: enough to keep
// a large message flowing.
constexpr std::int32_t kStreamWindow = 1 << 20;
// Shared by all streams of the connection: 16 MiB, or sixteen streams that each fill their 1 MiB
// window.
constexpr std::int32_t kConnectionWindow = 16 << 20;
// Announced to the client, which may ignore it; a request is actually cut off when
// Http2Call::onHeader() returns false.
constexpr std::uint32_t kMaxHeaderListSize = 16 * 1024;
// Resets a client may send: a burst, then so many per second; beyond that
// the connection ends (GOAWAY).
constexpr std::uint64_t kResetBurst = 1000;
// The allowance refills at this rate: after a burst of 1000 resets, a client that waits ten
// seconds has about 330 more.
constexpr std::uint64_t kResetsPerSecond = 33;
// A TLS handshake not done by then ends its connection.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Output gathered from the session before it is written.
constexpr std::size_t kOutputChunk = 64 * 1024;
// Reads in one turn before other connections get theirs.
constexpr int kReadsPerTurn = 64;

}  // namespace

// nghttp2's callbacks: each hands its event to the connection or the call
// it concerns. None throws; none calls back into the session but to queue
// frames.
struct Http2Connection::Callbacks {
  static Http2Connection& of(void* user) { return *static_cast<Http2Connection*>(user); }

  // Creates the call before any of its headers arrive, so the later callbacks can find it through
  // the stream's user data. The category check leaves out trailers, which belong to a call that
  // already exists.
  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                            void* user) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Connection& connection = of(user);
    try {
      auto call = std::make_shared<Http2Call>(connection.host_, &connection, frame->hd.stream_id);
      nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, call.get());
      connection.calls_.emplace(frame->hd.stream_id, std::move(call));
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream
    }
    return 0;
  }

  // Request trailers are dropped here, as their category is not REQUEST. A false return or an
  // exception resets this stream and leaves the connection's other calls running.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Call* call = of(user).callOf(frame->hd.stream_id);
    if (call == nullptr) return 0;
    try {
      if (!call->onHeader(std::string_view(reinterpret_cast<const char*>(name), nameLength),
                          std::string_view(reinterpret_cast<const char*>(value), valueLength))) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  // One HEADERS frame can both complete the request and end the client's side, so onHeadersEnd()
  // has to come before onHalfClose(). Trailers with END_STREAM reach only the second. An exception
  // here is fatal to the session: nghttp2_session_mem_recv() then returns an error and readInput()
  // closes the connection.
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Call* call = of(user).callOf(frame->hd.stream_id);
    if (call == nullptr) return 0;
    try {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        call->onHeadersEnd();
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) call->onHalfClose();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // The connection's window is given back before the call is looked up, so bytes for a stream
  // without a call do not shrink it for the others.
  static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t length, void* user) noexcept {
    // The connection's window is granted back at once; a stream's when its
    // call has room (Http2Call::onData).
    nghttp2_session_consume_connection(session, length);
    Http2Call* call = of(user).callOf(streamId);
    if (call == nullptr) return 0;
    try {
      call->onData(data, length);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  // Sent means handed out by nghttp2_session_mem_send(); the bytes may still be waiting in out_
  // for the socket.
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    if (Http2Call* call = of(user).callOf(frame->hd.stream_id)) call->onEndSent();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                           void* user) noexcept {
    Http2Connection& connection = of(user);
    auto found = connection.calls_.find(streamId);
    if (found == connection.calls_.end()) return 0;
    // Taken out of the map before it is erased: this reference keeps the call alive while
    // onClosed() runs.
    std::shared_ptr<Http2Call> call = std::move(found->second);
    connection.calls_.erase(found);
    call->onClosed(errorCode);
    return 0;
  }

  // Made once, shared by every session.
  static nghttp2_session_callbacks* get() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* made = nullptr;
      if (nghttp2_session_callbacks_new(&made) != 0) return made;
      nghttp2_session_callbacks_set_on_begin_headers_callback(made, onBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(made, onHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(made, onFrameReceived);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, onDataChunk);
      nghttp2_session_callbacks_set_on_frame_send_callback(made, onFrameSent);
      nghttp2_session_callbacks_set_on_stream_close_callback(made, onStreamClose);
      return made;
    }();
    return callbacks;
  }

  static nghttp2_option* options() {
    static nghttp2_option* option = [] {
      nghttp2_option* made = nullptr;
      if (nghttp2_option_new(&made) != 0) return made;
      // Without this nghttp2 would reopen stream windows by itself, and a call could not hold a
      // client back by withholding its window.
      nghttp2_option_set_no_auto_window_update(made, 1);
      nghttp2_option_set_stream_reset_rate_limit(made, kResetBurst, kResetsPerSecond);
      return made;
    }();
    return option;
  }
};

Http2Connection::Http2Connection(Http2Host& host, int fd, SSL* ssl)
    : host_(host), fd_(fd), ssl_(ssl) {}

// Destroying an open connection still ends its calls and notifies the host, so host_ must outlive
// it.
Http2Connection::~Http2Connection() { close(); }

// With TLS the session is created only after the handshake, which onIo() drives; without it the
// session starts at once. If watching or flushing fails, the connection closes but this still
// returns success, and the host learns of it through connectionClosed().
base::Status Http2Connection::start() {
  if (ssl_ != nullptr) {
    handshaking_ = true;
    handshakeTimer_ = host_.loop().runAt(EventLoop::Clock::now() + kHandshakeTimeout, [this] {
      // Cleared first, so that close() does not cancel the timer that is now firing.
      handshakeTimer_.reset();
      if (handshaking_) close();
    });
  } else if (base::Status started = startSession(); !started) {
    close();
    return started;
  }
  updateWatch();
  if (!closed_ && !handshaking_) flush();  // our SETTINGS
  return {};
}

// On an error after the session was created, session_ stays set and the caller's close() frees it.
base::Status Http2Connection::startSession() {
  nghttp2_session_callbacks* callbacks = Callbacks::get();
  if (callbacks == nullptr ||
      nghttp2_session_server_new2(&session_, callbacks, this, Callbacks::options()) != 0) {
    session_ = nullptr;
    return base::Error{"http2: no session"};
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  // The SETTINGS value sizes stream windows only; the connection's window, stream 0, starts at
  // 65,535 bytes and has to be raised separately.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0) {
    return base::Error{"http2: settings refused"};
  }
  return {};
}

void Http2Connection::onIo(unsigned events) noexcept {
  if (closed_) return;
  if (handshaking_) {
    handshake();
    if (closed_) return;
    if (handshaking_) {
      updateWatch();
      return;
    }
  }
  // TLS is read on every event, a writable one included: SSL_read may have been waiting to write,
  // and request bytes may already have arrived along with the end of the handshake.
  if ((events & (kReadable | kHangUp)) || ssl_ != nullptr) readInput();
  if (!closed_) flush();
}

void Http2Connection::handshake() {
  const int done = SSL_do_handshake(ssl_);
  if (done == 1) {
    handshaking_ = false;
    wantWritable_ = false;
    if (handshakeTimer_) {
      host_.loop().cancelTimer(*handshakeTimer_);
      handshakeTimer_.reset();
    }
    if (!startSession()) close();
    return;
  }
  const int error = SSL_get_error(ssl_, done);
  // OpenSSL's error queue belongs to the thread, so an entry left here could distort
  // SSL_get_error() for another connection on the loop.
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ) {
    wantWritable_ = false;
  } else if (error == SSL_ERROR_WANT_WRITE) {
    wantWritable_ = true;
  } else {
    close();  // refused: no client certificate, a wrong one, no h2
  }
}

namespace {

// One read from the transport: bytes, kWouldBlock, kClosed or kFailed.
// `wantWritable` is set when TLS must write before it can read on.
long transportRead(int fd, SSL* ssl, char* buffer, std::size_t size, bool& wantWritable) {
  if (ssl == nullptr) return readSome(fd, buffer, size);
  const int n = SSL_read(ssl, buffer, static_cast<int>(size));
  if (n > 0) return n;
  const int error = SSL_get_error(ssl, n);
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      wantWritable = true;
      return kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return kClosed;
    default:
      return kFailed;
  }
}

long transportWrite(int fd, SSL* ssl, const char* data, std::size_t size) {
  if (ssl == nullptr) return writeSome(fd, data, size);
  // SSL_write takes an int length; the cap of 1 << 30 keeps the conversion in range.
  const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (n > 0) return n;
  const int error = SSL_get_error(ssl, n);
  ERR_clear_error();
  // WANT_READ counts as blocked too: the socket is always watched for reading, and onIo() flushes
  // again after each event.
  return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? kWouldBlock : kFailed;
}

}  // namespace

// One turn takes at most 64 reads of 16 KiB, or 1 MiB, before control returns to the loop.
void Http2Connection::readInput() {
  char buffer[16 * 1024];
  for (int turn = 0; turn < kReadsPerTurn && !closed_; ++turn) {
    const long n = transportRead(fd_, ssl_, buffer, sizeof buffer, wantWritable_);
    if (n == kWouldBlock) return;
    if (n <= 0) {  // closed or failed: nobody left to answer
      peerGone_ = true;
      close();
      return;
    }
    const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buffer),
                                               static_cast<std::size_t>(n));
    if (used < 0) {
      // A protocol violation: nghttp2 has queued its GOAWAY; send it and
      // leave.
      flush();
      close();
      return;
    }
  }
  // More may wait inside TLS, where the socket's readiness does not show.
  if (!closed_ && ssl_ != nullptr && SSL_pending(ssl_) > 0) {
    host_.loop().post([this] { onIo(kReadable); });
  }
}

// Posted rather than run now, because a call may ask for it inside an nghttp2 callback, where
// flush() could re-enter or delete the session. Requests made before the task runs share one
// flush.
void Http2Connection::scheduleFlush() {
  if (flushScheduled_ || closed_) return;
  flushScheduled_ = true;
  // Runs before the task that destroys a closed connection: both are
  // queued in order.
  host_.loop().post([this] {
    flushScheduled_ = false;
    flush();
  });
}

// Alternates between writing out_ and refilling it from the session until both are empty. While
// the socket blocks, out_ is left untouched, so the next SSL_write repeats the same bytes and
// length, as OpenSSL requires by default.
void Http2Connection::flush() {
  if (closed_ || handshaking_ || session_ == nullptr) return;
  for (;;) {
    while (outOffset_ < out_.size()) {
      const long n = transportWrite(fd_, ssl_, out_.data() + outOffset_, out_.size() - outOffset_);
      if (n == kWouldBlock) {
        wantWritable_ = true;
        updateWatch();
        return;
      }
      if (n <= 0) {
        close();
        return;
      }
      outOffset_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    outOffset_ = 0;
    if (out_.capacity() > 4 * kOutputChunk) std::string().swap(out_);
    // The size is checked before each append, so out_ can pass 64 KiB by one chunk: at 65,000
    // bytes another is still added. The copy is needed because nghttp2's pointer is good only
    // until its next send call.
    while (out_.size() < kOutputChunk) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close();
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) break;
  }
  wantWritable_ = false;
  // Both are false once a GOAWAY has ended the session and its last stream is done, which is how a
  // gentle goAway() finally closes.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    close();
    return;
  }
  updateWatch();
}

// Calls the loop only when the wanted events change. watching_ starts at 0 and kReadable is always
// wanted, so the first call registers the socket.
void Http2Connection::updateWatch() {
  if (closed_) return;
  const unsigned events = kReadable | (wantWritable_ ? kWritable : 0u);
  if (events == watching_) return;
  if (!host_.loop().watch(fd_, this, events)) {
    close();
    return;
  }
  watching_ = events;
}

void Http2Connection::goAway(bool cancelCalls) {
  if (closed_) return;
  if (handshaking_ || session_ == nullptr) {
    close();
    return;
  }
  // Names the last stream processed, so the client can tell that requests on higher streams were
  // not handled and may be retried.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  if (cancelCalls) {
    for (const auto& [streamId, call] : calls_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
    }
  }
  flush();
  // What could not be written now is not waited for.
  if (cancelCalls) close();
}

// Null when the stream is gone or has no call. The pointer is borrowed from calls_ and must not be
// kept past the callback. Needs a live session_.
Http2Call* Http2Connection::callOf(std::int32_t streamId) {
  return static_cast<Http2Call*>(nghttp2_session_get_stream_user_data(session_, streamId));
}

void Http2Connection::close() {
  if (closed_) return;
  // Set before anything else: a nested close() returns at once, and session() gives the calls null
  // while they end.
  closed_ = true;
  if (handshakeTimer_) {
    host_.loop().cancelTimer(*handshakeTimer_);
    handshakeTimer_.reset();
  }
  // Unwatched while the descriptor is still ours; once closed, its number may be reused by another
  // socket.
  host_.loop().unwatch(fd_);
  // Every call still open ends here, cancelled.
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto& [streamId, call] : calls) call->onClosed(NGHTTP2_CANCEL);
  if (session_ != nullptr) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  closeSocket(fd_);
  fd_ = -1;
  host_.connectionClosed(this);
}

}  // namespace zelk::rpc
