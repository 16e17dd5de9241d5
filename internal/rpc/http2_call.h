// One gRPC call on an HTTP/2 stream: the ServerCall the services see, and
// the state transitions the connection drives.
//
// Every field is the loop thread's. The ServerCall operations, from any
// thread, post themselves to the loop; each continuation is posted in turn,
// so it runs after the step that completed it. The stream's end (answered,
// reset by the client, or its connection gone) is onClosed(); it fails what
// is pending and queues the terminal event, done(), which runs the cancel
// callbacks of a call that did not end with its answer and tells the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rpc/event_loop.h"
#include "internal/rpc/grpc_framing.h"
#include "internal/rpc/http2_host.h"
#include "internal/rpc/server_call.h"

typedef struct nghttp2_session nghttp2_session;

namespace zelk::rpc {

class Http2Connection;

class Http2Call final : public ServerCall, public std::enable_shared_from_this<Http2Call> {
 public:
  Http2Call(Http2Host& host, Http2Connection* connection, std::int32_t streamId);
  ~Http2Call() override;

  // ServerCall: any thread.
  const std::string& method() const override { return path_; }
  void read(google::protobuf::Message* out, Continuation then) override;
  void write(const google::protobuf::Message& message, Continuation then) override;
  void finish(const Status& status, Continuation then = nullptr) override;
  void writeAndFinish(const google::protobuf::Message& message,
                      Continuation then = nullptr) override;
  void onCancel(std::function<void()> callback) override;

  // Transitions, on the loop thread, from the connection's nghttp2
  // callbacks. They change this call's state and queue work; none calls
  // into nghttp2 but to grant flow-control window.
  // A request header; false when the headers have grown past the limit.
  bool onHeader(std::string_view name, std::string_view value);
  // The request headers are complete: dispatch, or answer an error.
  void onHeadersEnd();
  void onData(const std::uint8_t* data, std::size_t size);
  // The client has sent its last message.
  void onHalfClose();
  // nghttp2 asks for response DATA (its data source callback).
  long produce(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);
  // The frame that ended our side (trailers) has gone out.
  void onEndSent();
  // The stream is gone: answered, reset, or its connection closed.
  void onClosed(std::uint32_t errorCode);

  std::int32_t streamId() const { return streamId_; }

 private:
  // The operations, on the loop thread.
  void startRead(google::protobuf::Message* out, Continuation then);
  void startWrite(std::string frame, Continuation then);
  void startFinish(Status status, std::optional<std::string> lastFrame, Continuation then);
  void startOnCancel(std::function<void()> callback);
  void onDeadline();

  // Ends the call from the server's side (a request we refuse, a message
  // too large, the deadline): the status goes out, and the handler sees the
  // call cancelled.
  void abort(Status status);
  // Answers a request that is not gRPC with a bare HTTP status.
  void refuseRequest(const char* httpStatus);
  void submitEnd(const Status& status);
  void submitResponseHeaders();
  // Our side's DATA is complete: the trailers follow.
  void endData(std::uint32_t* flags);
  void appendOutput(std::string frame);
  Status tooLargeToSend(std::size_t size) const;
  // Completes a pending read if a message, or the end of the stream, is in.
  void deliver();
  void grantWindow(std::size_t bytes);
  bool ended() const { return closed_ || endSubmitted_; }
  // Posts `then(ok)` to the loop, if set, and clears it.
  void complete(Continuation& then, bool ok);
  void done();

  Http2Host& host_;
  // Operations post here: it outlives the loop, and the server.
  std::shared_ptr<TaskQueue> queue_;
  const std::size_t maxMessageSize_;
  Http2Connection* connection_;  // null once the stream is closed
  const std::int32_t streamId_;

  // The request.
  std::string path_;
  std::string httpMethod_;
  std::string contentType_;
  std::string encoding_;
  std::string timeout_;
  std::size_t headerBytes_ = 0;
  std::optional<EventLoop::TimerId> deadline_;

  // Reading.
  MessageDeframer deframer_;
  google::protobuf::Message* readInto_ = nullptr;
  Continuation afterRead_;
  std::size_t withheldWindow_ = 0;  // DATA bytes not yet granted back
  bool halfClosed_ = false;

  // Writing.
  std::string out_;
  std::size_t outOffset_ = 0;
  Continuation afterWrite_;
  bool headersSent_ = false;
  std::optional<Status> endStatus_;  // to go out once out_ is drained
  Continuation afterFinish_;
  bool endSubmitted_ = false;
  bool endSent_ = false;

  // The end.
  bool closed_ = false;
  bool cancelled_ = false;
  std::vector<std::function<void()>> cancelCallbacks_;
};

}  // namespace zelk::rpc
