// One call being served, seen as a stream of messages whatever its kind
// (unary, client, server or bidirectional stream).
//
// Every operation returns at once; its continuation runs later on the
// server's thread, never inside the operation that started it. At most one
// read and one write may be pending at a time, and the call ends with
// exactly one finish() or writeAndFinish(), after the last write has
// completed. Any thread may start an operation.
//
// An operation on a call that has ended (the client cancelled it, the
// server ended it, or the server shut down) completes with false. Once the
// server has stopped altogether, its continuation is destroyed unrun.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/rpc/status.h"

namespace google::protobuf {
class Message;
}

namespace zelk::rpc {

class ServerCall {
 public:
  // ok: the operation succeeded (for a read: a message arrived and parsed).
  using Continuation = std::function<void(bool ok)>;

  virtual ~ServerCall() = default;

  // "/package.Service/Method".
  virtual const std::string& method() const = 0;

  // Reads the next message into `out`, which must stay valid until `then`
  // runs. `then(false)` at the end of the client's stream, on a message
  // that does not parse, or when the call is gone.
  virtual void read(google::protobuf::Message* out, Continuation then) = 0;
  virtual void write(const google::protobuf::Message& message, Continuation then) = 0;
  // Ends the call; `then`, when given, runs once the status has gone out
  // (ok) or could not (the call was gone).
  virtual void finish(const Status& status, Continuation then = nullptr) = 0;
  // Ends the call with one last message and OK; `then` as for finish().
  virtual void writeAndFinish(const google::protobuf::Message& message,
                              Continuation then = nullptr) = 0;

  // Runs `callback` once when the client cancels the call or the server
  // stops it, on the server's thread. Dropped unrun when the call ends
  // normally.
  virtual void onCancel(std::function<void()> callback) = 0;
};

using CallPtr = std::shared_ptr<ServerCall>;

}  // namespace zelk::rpc
