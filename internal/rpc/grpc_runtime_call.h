// A call served by the gRPC runtime's completion-queue server
// (grpc_runtime_server.h): ServerCall over the runtime's generic stream.
//
// Once the server has shut down, an operation started is refused: its
// continuation runs at once, on the starting thread, with false.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/rpc/server_call.h"
#include "internal/rpc/status.h"

namespace zelk::rpc {

// Closed once the server's queue shuts down; from then on no operation may
// start.
struct QueueGate {
  std::shared_mutex mutex;
  bool closed = false;  // guarded by mutex
};

class GrpcRuntimeCall final : public ServerCall,
                              public std::enable_shared_from_this<GrpcRuntimeCall> {
 public:
  // "/package.Service/Method".
  const std::string& method() const override { return context_.method(); }

  // Reads the next message into `out`, which must stay valid until `then`
  // runs. `then(false)` at the end of the client's stream, on a message
  // that does not parse, or when the call is gone.
  void read(google::protobuf::Message* out, Continuation then) override;
  void write(const google::protobuf::Message& message, Continuation then) override;
  // Ends the call; `then`, when given, runs once the status has gone out
  // (ok) or could not (the call was gone).
  void finish(const Status& status, Continuation then = nullptr) override;
  // Ends the call with one last message and OK; `then` as for finish().
  void writeAndFinish(const google::protobuf::Message& message,
                      Continuation then = nullptr) override;

  // Runs `callback` once when the client cancels the call or the server
  // stops it: on the queue thread, or at once on this one when that has
  // already happened. Dropped unrun when the call ends normally.
  void onCancel(std::function<void()> callback) override;

 private:
  friend class GrpcRuntimeServer;
  enum Op { kRequested, kRead, kWrite, kFinish, kDone, kOpCount };
  struct Tag {
    GrpcRuntimeCall* call;
    Op op;
  };

  explicit GrpcRuntimeCall(std::shared_ptr<QueueGate> gate);
  // Starts `op` through `start(tag)`, holding the call alive while it is
  // pending; when the queue is closed, runs the continuation `saved`
  // (if any) with false instead.
  template <class Start>
  void begin(Op op, Continuation* saved, Start start) {
    {
      std::shared_lock<std::shared_mutex> lock(gate_->mutex);
      if (!gate_->closed) {
        pending_[op] = shared_from_this();
        start(&tags_[op]);
        return;
      }
    }
    if (saved != nullptr) refuse(saved);
  }
  void refuse(Continuation* saved);
  void complete(Op op, bool ok);
  void ended(bool cancelled);

  std::shared_ptr<QueueGate> gate_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_;
  Tag tags_[kOpCount];
  std::shared_ptr<GrpcRuntimeCall> pending_[kOpCount];

  grpc::ByteBuffer readBuffer_;
  google::protobuf::Message* readInto_ = nullptr;
  Continuation afterRead_;
  grpc::ByteBuffer writeBuffer_;
  Continuation afterWrite_;
  Continuation afterFinish_;
  std::function<void(std::shared_ptr<GrpcRuntimeCall>, bool)> onRequested_;

  std::mutex mutex_;  // guards the three below
  bool ended_ = false;
  bool cancelled_ = false;
  std::vector<std::function<void()>> cancelCallbacks_;
};

}  // namespace zelk::rpc
