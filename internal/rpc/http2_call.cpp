/*
 * Serves one gRPC call as an nghttp2 stream. The ServerCall methods may run on any thread; they
 * prepare what they can there and post the rest to the loop's queue, which keeps the stream's
 * state to one thread without a lock. The stream's events come in as headers, data, the client's
 * half-close, requests for output and the close. Outgoing frames collect in out_ until nghttp2
 * pulls them through produce(), and the status follows as trailers. Continuations are posted, not
 * run in place, and done() comes after the close.
 */
#include "internal/rpc/http2_call.h"

#include <google/protobuf/message.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <utility>

#include "internal/base/catch_all.h"
#include "internal/logging/log.h"
#include "internal/rpc/http2_connection.h"

namespace zelk::rpc {

namespace {

// Request headers beyond this (HPACK's count: name, value, 32 each) reset
// the stream; we announce it in SETTINGS_MAX_HEADER_LIST_SIZE.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// The field only points at the text. With NGHTTP2_NV_FLAG_NONE nghttp2 copies it during the submit
// call, so the strings must live until that returns.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The source holds the raw pointer that submitResponseHeaders() stored, so the call must live as
// long as nghttp2 may ask for its data.
long readResponseData(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source* source, void*) noexcept {
  return static_cast<Http2Call*>(source->ptr)->produce(buffer, length, flags);
}

// The grpc-status and grpc-message fields of `status`, in `storage`.
struct StatusHeaders {
  explicit StatusHeaders(const Status& status)
      : code(std::to_string(static_cast<int>(status.code()))),
        message(percentEncode(status.message())) {}
  // Appends the fields to `fields`.
  void addTo(std::vector<nghttp2_nv>& fields) const {
    fields.push_back(header("grpc-status", code));
    if (!message.empty()) fields.push_back(header("grpc-message", message));
  }
  std::string code;
  std::string message;
};

// `message` after its length prefix; `size` is its ByteSizeLong(), which
// the serialization below reuses.
std::string framedMessage(const google::protobuf::Message& message, std::size_t size) {
  std::string frame = newMessageFrame(size);
  // Writes as many bytes as the last ByteSizeLong() counted, so the message must not change
  // between the two calls.
  message.SerializeWithCachedSizesToArray(
      reinterpret_cast<std::uint8_t*>(frame.data() + kMessagePrefixSize));
  return frame;
}

}  // namespace

Http2Call::Http2Call(Http2Host& host, Http2Connection* connection, std::int32_t streamId)
    : host_(host),
      queue_(host.loop().queue()),
      maxMessageSize_(host.maxMessageSize()),
      connection_(connection),
      streamId_(streamId),
      deframer_(host.maxMessageSize()) {
  // Matched by callDone() in done(), which onClosed() posts.
  host_.callStarted();
}

Http2Call::~Http2Call() = default;

// --- ServerCall: any thread -------------------------------------------------

void Http2Call::read(google::protobuf::Message* out, Continuation then) {
  queue_->post([self = shared_from_this(), out, then = std::move(then)]() mutable {
    self->startRead(out, std::move(then));
  });
}

void Http2Call::write(const google::protobuf::Message& message, Continuation then) {
  logging::Batch::flush();  // what the call logged goes out before its answer
  // Measured and framed on the calling thread, so the message is not needed after this returns.
  // One that is too large aborts the whole call with RESOURCE_EXHAUSTED.
  const std::size_t size = message.ByteSizeLong();
  if (size > maxMessageSize_) {
    queue_->post([self = shared_from_this(), size, then = std::move(then)]() mutable {
      self->abort(self->tooLargeToSend(size));
      self->complete(then, false);
    });
    return;
  }
  std::string frame = framedMessage(message, size);
  queue_->post(
      [self = shared_from_this(), frame = std::move(frame), then = std::move(then)]() mutable {
        self->startWrite(std::move(frame), std::move(then));
      });
}

void Http2Call::finish(const Status& status, Continuation then) {
  logging::Batch::flush();
  queue_->post([self = shared_from_this(), status, then = std::move(then)]() mutable {
    self->startFinish(std::move(status), std::nullopt, std::move(then));
  });
}

void Http2Call::writeAndFinish(const google::protobuf::Message& message, Continuation then) {
  logging::Batch::flush();
  const std::size_t size = message.ByteSizeLong();
  if (size > maxMessageSize_) {
    queue_->post([self = shared_from_this(), size, then = std::move(then)]() mutable {
      // Unlike write(), this does not mark the call cancelled: the size error becomes its final
      // status, and `then` gets true once that has gone out.
      self->startFinish(self->tooLargeToSend(size), std::nullopt, std::move(then));
    });
    return;
  }
  std::string frame = framedMessage(message, size);
  queue_->post(
      [self = shared_from_this(), frame = std::move(frame), then = std::move(then)]() mutable {
        self->startFinish(Status(), std::move(frame), std::move(then));
      });
}

void Http2Call::onCancel(std::function<void()> callback) {
  queue_->post([self = shared_from_this(), callback = std::move(callback)]() mutable {
    self->startOnCancel(std::move(callback));
  });
}

Status Http2Call::tooLargeToSend(std::size_t size) const {
  return Status(StatusCode::kResourceExhausted, "grpc: trying to send message larger than max (" +
                                                    std::to_string(size) + " vs. " +
                                                    std::to_string(maxMessageSize_) + ")");
}

// --- the operations, on the loop thread -------------------------------------

void Http2Call::startRead(google::protobuf::Message* out, Continuation then) {
  if (afterRead_) {  // one read at a time
    complete(then, false);
    return;
  }
  readInto_ = out;
  afterRead_ = std::move(then);
  deliver();
}

void Http2Call::startWrite(std::string frame, Continuation then) {
  if (ended() || afterWrite_) {
    complete(then, false);
    return;
  }
  afterWrite_ = std::move(then);
  appendOutput(std::move(frame));
  if (!headersSent_) {
    submitResponseHeaders();
  } else {
    // produce() returns NGHTTP2_ERR_DEFERRED when it runs out of bytes, and nghttp2 does not ask
    // again until it is told to resume.
    nghttp2_session_resume_data(connection_->session(), streamId_);
  }
  connection_->scheduleFlush();
}

void Http2Call::startFinish(Status status, std::optional<std::string> lastFrame,
                            Continuation then) {
  if (ended()) {
    complete(then, false);
    return;
  }
  afterFinish_ = std::move(then);
  // Queued behind any output still unsent, so the last message keeps its place and the status
  // follows it.
  if (lastFrame) appendOutput(std::move(*lastFrame));
  submitEnd(status);
}

void Http2Call::startOnCancel(std::function<void()> callback) {
  // A call that was aborted but is not closed yet still stores the callback; done() runs it after
  // the close.
  if (!closed_) {
    cancelCallbacks_.push_back(std::move(callback));
  } else if (cancelled_) {
    (void)base::catchAll([&] { callback(); });
  }
}

void Http2Call::onDeadline() {
  deadline_.reset();
  if (!ended()) abort(Status(StatusCode::kDeadlineExceeded, "Deadline Exceeded"));
}

// --- the transitions ----------------------------------------------------------

bool Http2Call::onHeader(std::string_view name, std::string_view value) {
  // For example, ":path" with "/a.B/C" counts 5 + 6 + 32 = 43. Headers not stored below count as
  // well.
  headerBytes_ += name.size() + value.size() + 32;
  if (headerBytes_ > kMaxHeaderBytes) return false;
  if (name == ":path") {
    path_ = value;
  } else if (name == ":method") {
    httpMethod_ = value;
  } else if (name == "content-type") {
    contentType_ = value;
  } else if (name == "grpc-encoding") {
    encoding_ = value;
  } else if (name == "grpc-timeout") {
    timeout_ = value;
  }
  return true;
}

void Http2Call::onHeadersEnd() {
  if (httpMethod_ != "POST") {
    refuseRequest("405");
    return;
  }
  // A prefix match: "application/grpc" has 16 characters, so "application/grpc+proto" passes too.
  if (std::string_view(contentType_).substr(0, 16) != "application/grpc") {
    refuseRequest("415");
    return;
  }
  if (!encoding_.empty() && encoding_ != "identity") {
    abort(Status(StatusCode::kUnimplemented,
                 "grpc: Decompressor is not installed for grpc-encoding \"" + encoding_ + "\""));
    return;
  }
  if (!timeout_.empty()) {
    if (const std::optional<std::chrono::nanoseconds> timeout = parseGrpcTimeout(timeout_)) {
      // The timer holds a weak pointer, so a distant deadline does not keep a finished call in
      // memory.
      deadline_ = host_.loop().runAt(EventLoop::Clock::now() + *timeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onDeadline();
      });
    }
  }
  // Only requests that passed the checks above are dispatched. This is posted so that the handler
  // does not run inside the header callback.
  host_.loop().post([self = shared_from_this()] { self->host_.dispatch(self); });
}

void Http2Call::onData(const std::uint8_t* data, std::size_t size) {
  if (ended()) return;
  switch (deframer_.append(data, size)) {
    case MessageDeframer::State::kOk:
      break;
    case MessageDeframer::State::kCompressed:
      abort(Status(StatusCode::kInternal,
                   "grpc: compressed message received, but no compression was negotiated"));
      return;
    case MessageDeframer::State::kTooLarge:
      abort(Status(StatusCode::kResourceExhausted, "grpc: received message larger than max (" +
                                                       std::to_string(deframer_.announcedSize()) +
                                                       " vs. " + std::to_string(maxMessageSize_) +
                                                       ")"));
      return;
  }
  // A message waiting for nobody's read holds the window back: the client
  // cannot pile up more than one message and a window's worth.
  if (afterRead_ || !deframer_.hasMessage()) {
    grantWindow(size);
  } else {
    withheldWindow_ += size;
  }
  deliver();
}

void Http2Call::onHalfClose() {
  halfClosed_ = true;
  deliver();
}

long Http2Call::produce(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  const std::size_t available = out_.size() - outOffset_;
  if (available > 0) {
    // A 70000-byte message makes a 70005-byte frame; with room for 16384 bytes each time it leaves
    // in four full pieces and one of 4469, and only the last completes the write.
    const std::size_t n = std::min(available, length);
    std::memcpy(buffer, out_.data() + outOffset_, n);
    outOffset_ += n;
    if (outOffset_ == out_.size()) {
      out_.clear();
      outOffset_ = 0;
      // clear() keeps the memory, so a buffer grown past 64 KiB is given back here.
      if (out_.capacity() > 64 * 1024) std::string().swap(out_);
      complete(afterWrite_, true);
      if (endStatus_) endData(flags);
    }
    return static_cast<long>(n);
  }
  if (endStatus_) {
    // Reached when the status came after the output had drained: an empty piece carries the end
    // flags.
    endData(flags);
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

void Http2Call::onEndSent() {
  // Lets onClosed() tell an answered call from one that was cut off.
  endSent_ = true;
  complete(afterFinish_, true);
  // The answer is complete; a client still sending is told to stop.
  if (!halfClosed_ && connection_ != nullptr) {
    nghttp2_submit_rst_stream(connection_->session(), NGHTTP2_FLAG_NONE, streamId_,
                              NGHTTP2_NO_ERROR);
  }
}

void Http2Call::onClosed(std::uint32_t) {
  if (closed_) return;
  closed_ = true;
  connection_ = nullptr;
  if (deadline_) {
    host_.loop().cancelTimer(*deadline_);
    deadline_.reset();
  }
  if (!endSent_) cancelled_ = true;
  complete(afterRead_, false);
  complete(afterWrite_, false);
  complete(afterFinish_, false);
  host_.loop().post([self = shared_from_this()] { self->done(); });
}

// --- helpers ------------------------------------------------------------------

void Http2Call::abort(Status status) {
  if (ended()) return;
  // The handler sees its call cancelled; its pending operations fail.
  cancelled_ = true;
  // Unsent output is dropped so that the status does not have to wait behind it.
  out_.clear();
  outOffset_ = 0;
  complete(afterRead_, false);
  complete(afterWrite_, false);
  submitEnd(status);
}

void Http2Call::refuseRequest(const char* httpStatus) {
  cancelled_ = true;
  // A plain HTTP error without a gRPC status. With no data provider, the HEADERS frame also ends
  // the stream.
  endSubmitted_ = headersSent_ = true;
  const nghttp2_nv fields[] = {header(":status", httpStatus)};
  nghttp2_submit_response(connection_->session(), streamId_, fields, 1, nullptr);
}

void Http2Call::submitEnd(const Status& status) {
  endSubmitted_ = true;
  nghttp2_session* session = connection_->session();
  if (!headersSent_ && outOffset_ == out_.size()) {
    // Trailers only: one HEADERS frame ends the stream.
    headersSent_ = true;
    const StatusHeaders statusHeaders(status);
    std::vector<nghttp2_nv> fields = {header(":status", "200"),
                                      header("content-type", "application/grpc")};
    statusHeaders.addTo(fields);
    nghttp2_submit_response(session, streamId_, fields.data(), fields.size(), nullptr);
  } else {
    // The status waits here until produce() has handed over the remaining bytes.
    endStatus_ = status;
    if (!headersSent_) {
      submitResponseHeaders();
    } else {
      nghttp2_session_resume_data(session, streamId_);
    }
  }
  connection_->scheduleFlush();
}

void Http2Call::submitResponseHeaders() {
  headersSent_ = true;
  const nghttp2_nv fields[] = {header(":status", "200"),
                               header("content-type", "application/grpc")};
  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = readResponseData;
  nghttp2_submit_response(connection_->session(), streamId_, fields, 2, &provider);
}

void Http2Call::endData(std::uint32_t* flags) {
  *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  // NO_END_STREAM leaves the stream open for the trailers, which end it. The strings behind the
  // fields stay in scope until nghttp2 has copied them.
  const StatusHeaders statusHeaders(*endStatus_);
  endStatus_.reset();
  std::vector<nghttp2_nv> fields;
  statusHeaders.addTo(fields);
  nghttp2_submit_trailer(connection_->session(), streamId_, fields.data(), fields.size());
}

void Http2Call::appendOutput(std::string frame) {
  // With all earlier output taken, the frame replaces the buffer without a copy. Otherwise it
  // joins the unsent bytes, and outOffset_ stays valid.
  if (outOffset_ == out_.size()) {
    out_ = std::move(frame);
    outOffset_ = 0;
  } else {
    out_ += frame;
  }
}

void Http2Call::deliver() {
  if (!afterRead_) return;
  if (closed_ || cancelled_) {
    readInto_ = nullptr;
    complete(afterRead_, false);
    return;
  }
  // Buffered messages go before the half-close: after two good messages and a close, three reads
  // give true, true, false.
  if (deframer_.hasMessage()) {
    const std::string_view message = deframer_.peek();
    const bool parsed = readInto_->ParseFromArray(message.data(), static_cast<int>(message.size()));
    // The view points into the deframer, so pop() comes after parsing.
    deframer_.pop();
    readInto_ = nullptr;
    if (withheldWindow_ > 0) {
      grantWindow(withheldWindow_);
      withheldWindow_ = 0;
    }
    complete(afterRead_, parsed);
    return;
  }
  if (halfClosed_) {
    readInto_ = nullptr;
    complete(afterRead_, false);
  }
}

void Http2Call::grantWindow(std::size_t bytes) {
  if (connection_ == nullptr || bytes == 0) return;
  nghttp2_session_consume_stream(connection_->session(), streamId_, bytes);
  connection_->scheduleFlush();
}

void Http2Call::complete(Continuation& then, bool ok) {
  if (!then) return;
  queue_->post([then = std::move(then), ok] { then(ok); });
  // Moving from a std::function leaves its state unspecified, so the slot is cleared by hand.
  // Checks such as the one in startRead() take an empty slot to mean that no operation is pending.
  then = nullptr;
}

void Http2Call::done() {
  std::vector<std::function<void()>> callbacks = std::move(cancelCallbacks_);
  cancelCallbacks_.clear();
  if (cancelled_) {
    for (auto& callback : callbacks) (void)base::catchAll([&] { callback(); });
  }
  // The callbacks may hold this call, so they are destroyed even when they did not run, and the
  // host is told last.
  callbacks.clear();
  host_.callDone();
}

}  // namespace zelk::rpc
