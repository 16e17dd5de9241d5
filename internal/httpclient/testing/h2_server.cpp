/*
 * Runs an nghttp2 server session per TLS connection and makes it misbehave as H2Options asks.
 * Connection::run() is the loop: it feeds received bytes to nghttp2, whose callbacks collect
 * requests in streams_ and call onRequest(). That either refuses, breaks or ends things at once,
 * or queues the stream in pending_ for step() to answer. Outgoing bytes gather in out_, which
 * flush() writes to the client. A session is touched only by its connection's own thread; the
 * options and two atomic counters in ServerState are what connections share.
 */
#include "internal/httpclient/testing/h2_server.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "internal/httpclient/testing/accept_loop.h"
#include "internal/httpclient/testing/socket_io.h"

namespace zelk::httpclient::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Picks HTTP/2 from the client's ALPN offer, a list of names with a length byte before each. For
// "\x08http/1.1\x02h2" it reads 8 at index 0, jumps to index 9, finds length 2 and matches "h2".
// An offer without h2 fails the handshake, so no HTTP/1.1 client gets past this point.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned int inLength, void*) {
  for (unsigned int i = 0; i < inLength; i += 1u + in[i]) {
    if (in[i] == 2 && i + 2 < inLength && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outLength = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A frame header: 24-bit length, type, flags, stream id.
std::string frameHeader(std::size_t length, std::uint8_t type, std::uint8_t flags,
                        std::int32_t streamId) {
  // Numbers are big-endian: a length of 4 on stream 1 gives 00 00 04, then type and flags, then 00
  // 00 00 01.
  std::string h(9, '\0');
  h[0] = static_cast<char>((length >> 16) & 0xff);
  h[1] = static_cast<char>((length >> 8) & 0xff);
  h[2] = static_cast<char>(length & 0xff);
  h[3] = static_cast<char>(type);
  h[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) {
    h[5 + i] = static_cast<char>((streamId >> (24 - 8 * i)) & 0xff);
  }
  return h;
}

std::string be32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  return out;
}

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPushPromise = 0x5, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// Frames written past nghttp2, for the faults it would not send itself.
std::string faultFrames(H2Fault fault, std::int32_t streamId) {
  switch (fault) {
    case H2Fault::kPushPromise: {
      // Streams opened by a server have even numbers, so 2 is the first it could promise.
      std::string payload = be32(2);  // promised stream; empty header block
      return frameHeader(payload.size(), kPushPromise, kEndHeaders, streamId) + payload;
    }
    case H2Fault::kContinuationFlood: {
      // ":status: 200", then literal "x-a: b" fields (never indexed) without end.
      std::string out = frameHeader(1, kHeaders, 0, streamId) + "\x88";
      // One HPACK field in 7 bytes: 0x00 for a literal with a new name, 3 and "x-a", 1 and "b".
      // The length is passed because the text starts with a NUL, and the literal is split because
      // "\x01b" would be read as the single byte 0x1b.
      const std::string field(
          "\x00\x03x-a\x01"
          "b",
          7);
      // No frame here carries END_HEADERS, so the header block stays open. The 1000 frames of 9 +
      // 7 bytes add 16000 bytes to the 10 of the HEADERS frame.
      for (int i = 0; i < 1000; ++i) {
        out += frameHeader(field.size(), kContinuation, 0, streamId) + field;
      }
      return out;
    }
    case H2Fault::kDataBeforeHeaders:
      return frameHeader(1, kData, kEndStream, streamId) + "x";
    default:
      // The GOAWAY and RST_STREAM faults don't come here: onRequest() has nghttp2 send those.
      return "";
  }
}

}  // namespace

std::string h2AnswerFor(const std::string& path) {
  return "{\"secrets\":{\"PATH\":\"" + path + "\"}}";
}

namespace {

// What every connection of one server shares.
struct ServerState {
  // Set before the first connection is accepted and only read after that; the counters below are
  // atomic because connections run on separate threads.
  H2Options options;
  std::atomic<int> requests{0};
  std::atomic<int> answered{0};
};

struct RequestStream {
  std::string path;
  std::string body;
  std::size_t offset = 0;
  bool complete = false;
  // Set when the response is submitted, not when it is sent. As onClose() removes the entry, an
  // answered stream still in the map is one whose response has not fully gone out.
  bool answered = false;
};

// One connection, on its own thread.
class Connection {
 public:
  Connection(ServerState& server, Stream& stream, int number)
      : server_(server), stream_(stream), number_(number) {}
  // The session is null if run() was never reached.
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void run();

 private:
  // Takes whatever nghttp2 serializes and reports it as sent in full, so nghttp2 never sees a busy
  // socket; flush() deals with that. Keeping the bytes in out_ also lets raw fault frames be
  // placed behind nghttp2's own.
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* self) {
    static_cast<Connection*>(self)->out_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type == NGHTTP2_HEADERS) {
      static_cast<Connection*>(self)->streams_[frame->hd.stream_id];
    }
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* self) {
    auto* c = static_cast<Connection*>(self);
    if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":path") {
      c->streams_[frame->hd.stream_id].path.assign(reinterpret_cast<const char*>(value),
                                                   valueLength);
    }
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* c = static_cast<Connection*>(self);
    // END_STREAM comes on HEADERS for a request without a body and on the last DATA frame for one
    // with a body; either way the request is now whole.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      c->onRequest(frame->hd.stream_id);
    }
    return 0;
  }
  // Runs when a stream ends normally or by a reset from either side. run() relies on this removal
  // to know when answers are out, and ids in pending_ may therefore have no entry any more.
  static int onClose(nghttp2_session*, int32_t streamId, uint32_t, void* self) {
    static_cast<Connection*>(self)->streams_.erase(streamId);
    return 0;
  }
  static ssize_t readBody(nghttp2_session*, int32_t streamId, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* self) {
    auto* c = static_cast<Connection*>(self);
    auto it = c->streams_.find(streamId);
    if (it == c->streams_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    RequestStream& s = it->second;
    const bool cut = c->server_.options.resetMidBody;
    // With "/x" the body has 25 bytes, so a cut answer stops after 12. The first call hands out
    // those 12 without EOF; the next finds offset at the limit and submits the reset.
    const std::size_t limit = cut ? s.body.size() / 2 : s.body.size();
    if (cut && s.offset == limit) {
      // The first half is out: now the reset.
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
      // Tells nghttp2 to ask for no more data on this stream, which leaves the queued reset to end
      // it.
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, limit - s.offset);
    std::memcpy(buffer, s.body.data() + s.offset, n);
    s.offset += n;
    // EOF goes with the last bytes and makes nghttp2 set END_STREAM. A cut body must not get it,
    // or the client would see a finished answer.
    if (!cut && s.offset == limit) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  void onRequest(std::int32_t streamId);
  void answer(std::int32_t streamId);
  void step();
  bool flush();  // false when the peer is gone
  void closeGracefully();

  ServerState& server_;
  Stream& stream_;
  const int number_;  // 1 for the first connection accepted
  nghttp2_session* session_ = nullptr;
  std::string out_;
  std::map<std::int32_t, RequestStream> streams_;
  std::vector<std::int32_t> pending_;  // complete, not yet answered
  // When the oldest entry of pending_ arrived. It is set exactly while pending_ has entries, which
  // is what lets step() dereference it.
  std::optional<Clock::time_point> firstPending_;
  // Requests on this connection only, for goawayAfter; ServerState::requests counts across
  // connections, for refuseFirst.
  int received_ = 0;
  bool goawayDue_ = false;  // to be sent once the answers before it are out
  bool goawaySent_ = false;
  std::int32_t lastStreamId_ = 0;
  bool ending_ = false;  // close once everything answered is sent
};

// Decides what becomes of a complete request. The checks run in order and the first that applies
// wins: past a GOAWAY already sent, refused, fault, cut off, past a GOAWAY still due, and last the
// normal queue. The counters go up before them, so refused and ignored requests count too.
void Connection::onRequest(std::int32_t streamId) {
  const H2Options& o = server_.options;
  ++received_;
  int seen = ++server_.requests;
  if (goawaySent_ && streamId > lastStreamId_) {
    return;
  }
  streams_[streamId].complete = true;
  // With refuseFirst at 2, requests 1 and 2 of the whole server are refused and number 3 goes on,
  // whichever connection it comes in on.
  if (seen <= o.refuseFirst) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (o.fault != H2Fault::kNone) {
    if (o.fault == H2Fault::kGoawayProtocolError) {
      // Last-stream-id 0 says that no stream was processed. lastStreamId_ stays 0 as well, so
      // later requests on this connection are dropped by the check above.
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_PROTOCOL_ERROR, nullptr, 0);
      goawaySent_ = true;
      ending_ = true;
    } else if (o.fault == H2Fault::kRstProtocolError) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_PROTOCOL_ERROR);
    } else {
      nghttp2_session_send(session_);
      // Placed behind the bytes nghttp2 has already produced, so that the fault starts on a frame
      // boundary.
      out_ += faultFrames(o.fault, streamId);
      ending_ = true;
    }
    return;
  }
  if (o.cutOff) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_NO_ERROR, nullptr, 0);
    goawaySent_ = true;
    lastStreamId_ = streamId;
    ending_ = true;
    return;
  }
  if (goawayDue_ && streamId > lastStreamId_) {
    return;  // never processed: GOAWAY will say so
  }
  // With goawayAfter at 2 and streams 1, 3 and 5, stream 3 becomes the last: 1 and 3 are queued,
  // and 5 is dropped by the check above.
  if (o.goawayAfter > 0 && received_ == o.goawayAfter) {
    goawayDue_ = true;
    lastStreamId_ = streamId;
  }
  pending_.push_back(streamId);
  if (!firstPending_) firstPending_ = Clock::now();
}

void Connection::answer(std::int32_t streamId) {
  // The client may have reset the stream while it waited in pending_; then there is nothing to
  // answer or count.
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return;
  // The body lives in the map entry because readBody() fetches it later, while nghttp2 is sending,
  // when this method has long returned.
  it->second.body = h2AnswerFor(it->second.path);
  it->second.answered = true;
  const std::string length = std::to_string(it->second.body.size());
  // Without the no-copy flags nghttp2 copies names and values, so the local strings may go when
  // answer() returns. The casts are there because the struct's pointers are not const.
  auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                      std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string status = "200";
  const std::string type = "application/json";
  // The content-length is that of the whole body even when resetMidBody will cut it in half.
  nghttp2_nv headers[] = {nv(":status", status), nv("content-type", type),
                          nv("content-length", length)};
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  nghttp2_submit_response(session_, streamId, headers, 3, &provider);
  ++server_.answered;
}

// Answers the pending requests once the batch is in (or has waited long
// enough); with a chosen last-stream-id, sends GOAWAY first.
void Connection::step() {
  const H2Options& o = server_.options;
  if (pending_.empty()) return;
  // With batch at 3, two requests wait until a third arrives or batchWait has passed since the
  // first. A connection that is ending doesn't wait, as run() closes it only once pending_ is
  // empty.
  bool batchIn = static_cast<int>(pending_.size()) >= o.batch ||
                 Clock::now() - *firstPending_ >= o.batchWait || ending_;
  if (!batchIn) return;
  // Only marks the GOAWAY as due; run() submits it. With a last id of 3 and streams 1, 3 and 5 in
  // the batch, 1 and 3 are answered and 5 is left without a reply.
  if (o.goawayLastStreamId >= 0 && number_ == 1 && !goawayDue_) {
    goawayDue_ = true;
    lastStreamId_ = o.goawayLastStreamId;
  }
  for (std::int32_t id : pending_) {
    if (!goawayDue_ || id <= lastStreamId_) answer(id);
  }
  pending_.clear();
  firstPending_.reset();
}

bool Connection::flush() {
  // This fills out_ through onSend() and calls readBody() for streams with a body to send.
  if (nghttp2_session_send(session_) != 0) return false;
  while (!out_.empty()) {
    int n = SSL_write(stream_.ssl(), out_.data(), static_cast<int>(out_.size()));
    if (n > 0) {
      // A write may take only part of the buffer, so drop just what went out. After a WANT_ result
      // out_ is left as it is, because OpenSSL expects the retry to pass the same data.
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    int error = SSL_get_error(stream_.ssl(), n);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
    pollfd p{stream_.fd(), POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// Our side ends; what the client still sends is read and dropped until it
// closes, so that what we sent reaches it rather than a reset.
void Connection::closeGracefully() {
  // Sends the TLS close, after which the socket's write side is shut. Closing with unread input
  // would make the kernel send a reset, which can destroy data the client has not read yet.
  SSL_shutdown(stream_.ssl());
  ::shutdown(stream_.fd(), SHUT_WR);
  char buffer[4096];
  auto until = Clock::now() + std::chrono::seconds(2);
  // Bounded to two seconds, so a client that never closes cannot hold up the thread. The bytes are
  // thrown away, so they are read raw, without TLS.
  while (Clock::now() < until) {
    pollfd p{stream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(stream_.fd(), buffer, sizeof buffer, 0) <= 0) return;
  }
}

void Connection::run() {
  // A write to a client that has gone fails with EPIPE instead of killing
  // the test (SIGPIPE is sent to the writing thread).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
  nghttp2_session_server_new(&session_, callbacks, this);
  // The session keeps its own copy of the callbacks, so the object can go at once.
  nghttp2_session_callbacks_del(callbacks);
  // An unanswered request keeps its stream open, so a batch above 100 cannot fill up and is
  // answered when batchWait runs out.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);

  ::fcntl(stream_.fd(), F_SETFL, ::fcntl(stream_.fd(), F_GETFL) | O_NONBLOCK);
  char buffer[16384];
  // One turn answers what is ready, sends it, checks for the end and then waits briefly for input.
  // The wait is at most 20 ms, so that step() notices batchWait running out even when the client
  // sends nothing.
  for (;;) {
    step();
    // GOAWAY goes out once the answers before it are complete, as a server
    // that finishes its last requests and then ends the connection does.
    if (goawayDue_ && !goawaySent_ &&
        std::none_of(streams_.begin(), streams_.end(),
                     [](const auto& s) { return s.second.answered; })) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStreamId_, NGHTTP2_NO_ERROR, nullptr,
                            0);
      goawaySent_ = true;
      ending_ = true;
    }
    if (!flush()) return;
    if (ending_ && pending_.empty()) {
      // Everything we meant to send is out once no answered stream is open.
      bool open = std::any_of(streams_.begin(), streams_.end(),
                              [](const auto& s) { return s.second.answered; });
      if (!open && !nghttp2_session_want_write(session_)) {
        closeGracefully();
        return;
      }
    }
    // Bytes that OpenSSL has already decrypted don't show up in poll(), so wait only when it holds
    // none.
    if (SSL_pending(stream_.ssl()) == 0) {
      pollfd p{stream_.fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
      if (p.revents == 0) continue;
    }
    int n = SSL_read(stream_.ssl(), buffer, sizeof buffer);
    if (n <= 0) {
      int error = SSL_get_error(stream_.ssl(), n);
      // Only part of a TLS record has arrived; the next turn tries again.
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      return;  // the client closed
    }
    // The callbacks run inside this call, so onRequest() may have queued frames by the time it
    // returns. On a fatal error, whatever is queued still goes out before the connection ends.
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer),
                                 static_cast<std::size_t>(n)) < 0) {
      flush();
      return;
    }
  }
}

}  // namespace

struct H2Server::Impl {
  ServerState state;
  SSL_CTX* sslCtx = nullptr;
  AcceptLoop loop;  // last: its threads use the members above

  void serve(Stream& stream, int number) {
    if (!stream.acceptTls(sslCtx)) return;
    Connection(state, stream, number).run();
  }
};

H2Server::H2Server(H2Options options) : impl_(std::make_unique<Impl>()) {
  impl_->state.options = std::move(options);
  impl_->sslCtx = SSL_CTX_new(TLS_server_method());
  if (impl_->sslCtx == nullptr ||
      SSL_CTX_use_certificate_chain_file(impl_->sslCtx, impl_->state.options.certFile.c_str()) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(impl_->sslCtx, impl_->state.options.keyFile.c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    error_ = "cannot load the server certificate and key";
    return;
  }
  // Lets SSL_write() report the part it managed to write; flush() counts on this when it erases
  // from out_.
  SSL_CTX_set_mode(impl_->sslCtx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_alpn_select_cb(impl_->sslCtx, selectH2, nullptr);
  // Started last, since a connection thread uses the options and the TLS context from its first
  // moment.
  const base::Status started =
      impl_->loop.start("127.0.0.1", [impl = impl_.get()](Stream& s, int n) { impl->serve(s, n); });
  port_ = impl_->loop.port();
  error_ = started.error();
}

H2Server::~H2Server() {
  // The threads must be gone before the context they use is freed.
  impl_->loop.stop();
  if (impl_->sslCtx != nullptr) SSL_CTX_free(impl_->sslCtx);
}

std::string H2Server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int H2Server::requestCount() const { return impl_->state.requests; }
int H2Server::answeredCount() const { return impl_->state.answered; }
int H2Server::connectionCount() const { return impl_->loop.acceptedCount(); }

}  // namespace zelk::httpclient::testing
