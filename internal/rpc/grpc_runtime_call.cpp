/*
 * Runs one RPC over gRPC's asynchronous stream. Each operation stores its continuation and goes
 * through begin(), which hands gRPC a tag; when the queue thread gets that tag back, complete()
 * releases the operation's hold on the call and runs the continuation. Operations may start on
 * other threads, while completions and the end of the call arrive on the queue thread. The end
 * state and the cancel callbacks are shared under mutex_.
 */
#include "internal/rpc/grpc_runtime_call.h"

#include <google/protobuf/message.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <utility>

#include "internal/base/catch_all.h"
#include "internal/logging/log.h"

namespace zelk::rpc {

namespace {

using MessageTraits = grpc::SerializationTraits<google::protobuf::Message>;

// A continuation runs on the queue thread: nothing it throws may reach the
// loop that drives gRPC.
void run(const ServerCall::Continuation& then, bool ok) {
  if (then) (void)base::catchAll([&] { then(ok); });
}

}  // namespace

GrpcRuntimeCall::GrpcRuntimeCall(std::shared_ptr<QueueGate> gate)
    : gate_(std::move(gate)), stream_(&context_) {
  // The tags live inside the call, so their addresses stay valid while a pending_ entry holds it.
  for (int op = 0; op < kOpCount; ++op) tags_[op] = Tag{this, static_cast<Op>(op)};
}

// The continuation leaves its slot before it runs, since it may start another operation that fills
// the slot again.
void GrpcRuntimeCall::refuse(Continuation* saved) {
  Continuation then = std::move(*saved);
  run(then, false);
}

void GrpcRuntimeCall::read(google::protobuf::Message* out, Continuation then) {
  readInto_ = out;
  afterRead_ = std::move(then);
  begin(kRead, &afterRead_, [this](void* tag) { stream_.Read(&readBuffer_, tag); });
}

void GrpcRuntimeCall::write(const google::protobuf::Message& message, Continuation then) {
  logging::Batch::flush();  // what the call logged goes out before its answer
  bool own = false;
  // Serializing here means the message is not needed once write() returns. A failure reports false
  // but leaves the call open, so a status can still be sent.
  if (!MessageTraits::Serialize(message, &writeBuffer_, &own).ok()) {
    run(then, false);
    return;
  }
  afterWrite_ = std::move(then);
  begin(kWrite, &afterWrite_, [this](void* tag) { stream_.Write(writeBuffer_, tag); });
}

void GrpcRuntimeCall::finish(const Status& status, Continuation then) {
  logging::Batch::flush();
  afterFinish_ = std::move(then);
  const grpc::Status wire(static_cast<grpc::StatusCode>(status.code()), status.message());
  begin(kFinish, &afterFinish_, [&](void* tag) { stream_.Finish(wire, tag); });
}

void GrpcRuntimeCall::writeAndFinish(const google::protobuf::Message& message, Continuation then) {
  logging::Batch::flush();
  bool own = false;
  if (!MessageTraits::Serialize(message, &writeBuffer_, &own).ok()) {
    // The client still gets a status when the answer cannot be sent, and `then` reports on that
    // finish.
    finish(Status(StatusCode::kInternal, "the answer could not be serialized"), std::move(then));
    return;
  }
  afterFinish_ = std::move(then);
  begin(kFinish, &afterFinish_, [this](void* tag) {
    stream_.WriteAndFinish(writeBuffer_, grpc::WriteOptions(), grpc::Status::OK, tag);
  });
}

void GrpcRuntimeCall::onCancel(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      cancelCallbacks_.push_back(std::move(callback));
      return;
    }
    // Ended normally, so the callback is dropped. Otherwise it runs below, outside the lock, and
    // may call onCancel() itself.
    if (!cancelled_) return;
  }
  (void)base::catchAll([&] { callback(); });
}

void GrpcRuntimeCall::ended(bool cancelled) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cancelled_ = cancelled;
    callbacks.swap(cancelCallbacks_);
  }
  // Dropped either way: what they hold may hold this call.
  if (!cancelled) return;
  for (auto& callback : callbacks) (void)base::catchAll([&] { callback(); });
}

void GrpcRuntimeCall::complete(Op op, bool ok) {
  // Released when this returns: the last pending operation frees the call.
  std::shared_ptr<GrpcRuntimeCall> self = std::move(pending_[op]);
  switch (op) {
    case kRequested: {
      auto requested = std::move(onRequested_);
      // The function was moved to a local, so if it drops the last hold on the call, it is not
      // destroyed while it runs.
      if (requested) requested(std::move(self), ok);
      return;
    }
    case kRead: {
      Continuation then = std::move(afterRead_);
      if (ok) ok = MessageTraits::Deserialize(&readBuffer_, readInto_).ok();
      readInto_ = nullptr;
      run(then, ok);
      return;
    }
    case kWrite: {
      writeBuffer_.Clear();
      Continuation then = std::move(afterWrite_);
      run(then, ok);
      return;
    }
    case kFinish: {
      Continuation then = std::move(afterFinish_);
      run(then, ok);
      return;
    }
    case kDone:
      ended(context_.IsCancelled());
      return;
    case kOpCount:
      return;
  }
}

}  // namespace zelk::rpc
