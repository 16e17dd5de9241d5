/*
 * Serves the health, broker, controller and stdio services that accompany the provider on a plugin
 * connection. Each serve() matches the method name, starts the call and returns true, or returns
 * false for a name it does not know. The work then goes on in callbacks, so the stream objects
 * keep themselves alive through the shared pointers those callbacks capture. Only StdioStream has
 * state reached from several threads, and a mutex guards it.
 */
#include "internal/plugin/companion_services.h"

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <mutex>
#include <utility>

#include "health.pb.h"
#include "internal/rpc/unary_call.h"
#include "plugin.pb.h"

namespace zelk::plugin {

namespace {

using HealthRequest = grpc::health::v1::HealthCheckRequest;
using HealthResponse = grpc::health::v1::HealthCheckResponse;

bool knownService(const std::string& name) { return name.empty() || name == "plugin"; }

// Ends a call that stays open until the client goes, once it has gone.
void finishOnCancel(const rpc::CallPtr& call) {
  // A weak pointer, because a handler kept by the call that owned the call would keep it alive in
  // a cycle.
  call->onCancel([weak = std::weak_ptr<rpc::ServerCall>(call)] {
    if (auto open = weak.lock()) open->finish(rpc::Status(rpc::StatusCode::kCancelled));
  });
}

// Nothing is brokered: reads until the client half-closes or cancels, then
// ends the call with OK.
class IdleBrokerStream : public std::enable_shared_from_this<IdleBrokerStream> {
 public:
  explicit IdleBrokerStream(rpc::CallPtr call) : call_(std::move(call)) {}
  void readNext() {
    // The captured pointer keeps the stream, and with it the message being read into, alive until
    // the read completes. Messages are discarded.
    call_->read(&info_, [self = shared_from_this()](bool ok) {
      if (ok) {
        self->readNext();
      } else {
        self->call_->finish(rpc::Status());
      }
    });
  }

 private:
  rpc::CallPtr call_;
  ::plugin::ConnInfo info_;
};

// One StreamStdio call: writes queued chunks one at a time, woken by the
// forwarder's reader thread.
class StdioStream : public std::enable_shared_from_this<StdioStream> {
 public:
  StdioStream(rpc::CallPtr call, StdioForwarder& forwarder)
      : call_(std::move(call)), forwarder_(forwarder) {}

  // The call holds the stream until it ends.
  void start() {
    call_->onCancel(
        [self = shared_from_this()] { self->end(rpc::Status(rpc::StatusCode::kCancelled)); });
    // Weak, so that the forwarder does not keep a stream alive after its call has ended; a later
    // wake-up then does nothing.
    forwarder_.setListener([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pump();
    });
    // Output queued before the listener was set has woken nobody, so it is picked up here.
    pump();
  }

 private:
  // Starts the next write unless one is pending.
  void pump() {
    std::unique_lock<std::mutex> lock(mutex_);
    // While a write is pending a wake-up can be ignored, since the completion pumps again and
    // takes what was queued meanwhile.
    if (writing_ || ended_) return;
    std::optional<StdioForwarder::Chunk> chunk = forwarder_.take();
    if (!chunk) {
      // Checked only when no chunk was taken, so queued output goes out before the call ends with
      // OK.
      if (forwarder_.closed()) {
        // end() locks the same mutex, which is not recursive.
        lock.unlock();
        end(rpc::Status());
      }
      return;
    }
    writing_ = true;
    data_.set_channel(chunk->channel == StdioForwarder::Channel::Stdout
                          ? ::plugin::StdioData::STDOUT
                          : ::plugin::StdioData::STDERR);
    data_.set_data(std::move(chunk->data));
    // data_ must stay untouched until the completion runs; writing_ ensures that, and the captured
    // pointer keeps it alive.
    call_->write(data_, [self = shared_from_this()](bool ok) {
      // Decided under the lock but acted on after it is released, because pump() and end() take it
      // themselves.
      std::optional<rpc::Status> finishNow;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->writing_ = false;
        if (self->ended_) finishNow = self->finishAfterWrite_;
      }
      if (finishNow) {
        self->call_->finish(*finishNow);
      } else if (ok) {
        self->pump();
      } else {
        self->end(rpc::Status(rpc::StatusCode::kCancelled));
      }
    });
  }

  // Finishes the call once, after any pending write.
  void end(const rpc::Status& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    // The first status wins. If the client cancels during a write, kCancelled is stored, writing_
    // is still true, and the completion finishes the call with it; later calls of end() return at
    // once.
    ended_ = true;
    if (writing_) {
      finishAfterWrite_ = status;  // the write's completion finishes
      return;
    }
    call_->finish(status);
  }

  rpc::CallPtr call_;
  StdioForwarder& forwarder_;
  ::plugin::StdioData data_;
  std::mutex mutex_;  // guards the three below
  bool writing_ = false;
  bool ended_ = false;
  std::optional<rpc::Status> finishAfterWrite_;
};

}  // namespace

bool HealthService::serve(std::string_view method, rpc::CallPtr call) {
  if (method == "Check") {
    rpc::serveUnary<HealthRequest, HealthResponse>(
        std::move(call), [](rpc::UnaryPtr<HealthRequest, HealthResponse> unary) {
          // An unknown name fails the call here, while Watch answers it with SERVICE_UNKNOWN and
          // stays open.
          if (!knownService(unary->request.service())) {
            unary->fail(rpc::Status(rpc::StatusCode::kNotFound, "unknown service"));
            return;
          }
          unary->response.set_status(HealthResponse::SERVING);
          unary->reply();
        });
    return true;
  }
  if (method == "Watch") {
    // The status never changes while serving: one message, then the call
    // stays open until the client leaves.
    rpc::serveUnary<HealthRequest, HealthResponse>(
        std::move(call), [](rpc::UnaryPtr<HealthRequest, HealthResponse> unary) {
          unary->response.set_status(knownService(unary->request.service())
                                         ? HealthResponse::SERVING
                                         : HealthResponse::SERVICE_UNKNOWN);
          // Registered before the write, so the handler is in place by the time the client can
          // react to the message.
          finishOnCancel(unary->call);
          unary->call->write(unary->response, [](bool) {});
        });
    return true;
  }
  return false;
}

bool BrokerService::serve(std::string_view method, rpc::CallPtr call) {
  if (method != "StartStream") return false;
  std::make_shared<IdleBrokerStream>(std::move(call))->readNext();
  return true;
}

bool ControllerService::serve(std::string_view method, rpc::CallPtr call) {
  if (method != "Shutdown") return false;
  rpc::serveUnary<::plugin::Empty, ::plugin::Empty>(
      std::move(call), [this](rpc::UnaryPtr<::plugin::Empty, ::plugin::Empty> unary) {
        // The callback runs once the reply has been dealt with, so that shutting down does not cut
        // it off. It ignores the result: a client that left before reading the reply still shuts
        // the plugin down.
        unary->call->writeAndFinish(unary->response, [this](bool) {
          if (onShutdown_) onShutdown_();
        });
      });
  return true;
}

bool StdioService::serve(std::string_view method, rpc::CallPtr call) {
  if (method != "StreamStdio") return false;
  rpc::serveUnary<google::protobuf::Empty, ::plugin::StdioData>(
      std::move(call), [this](rpc::UnaryPtr<google::protobuf::Empty, ::plugin::StdioData> unary) {
        // No reference is kept here; start() hands the stream to the call's cancel handler.
        std::make_shared<StdioStream>(unary->call, forwarder_)->start();
      });
  return true;
}

}  // namespace zelk::plugin
