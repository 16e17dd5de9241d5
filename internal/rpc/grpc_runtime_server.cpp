/*
 * Accepts gRPC calls through the generic service and routes them to services by path, on one queue
 * thread. start() sets up the queue, asks for the first call and then starts the thread in
 * drive(); from there each match asks for another call before its own is dispatched. shutdown()
 * stops the server, closes the gate that the calls share and shuts the queue, after which drive()
 * empties it and ends.
 */
#include "internal/rpc/grpc_runtime_server.h"

#include <utility>

#include "internal/base/catch_all.h"
#include "internal/logging/log.h"
#include "internal/rpc/reflection_service.h"

namespace zelk::rpc {

base::Result<std::unique_ptr<GrpcRuntimeServer>> GrpcRuntimeServer::start(
    const Options& options, std::vector<Service*> services) {
  std::unique_ptr<GrpcRuntimeServer> server(new GrpcRuntimeServer());
  std::vector<std::string> names;
  for (Service* service : services) names.emplace_back(service->fullName());
  server->reflection_ = newReflectionService(std::move(names));
  services.push_back(server->reflection_.get());
  server->services_ = std::move(services);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.address, options.credentials);
  builder.SetMaxReceiveMessageSize(options.maxMessageSize);
  builder.SetMaxSendMessageSize(options.maxMessageSize);
  builder.RegisterAsyncGenericService(&server->generic_);
  server->queue_ = builder.AddCompletionQueue();
  server->server_ = builder.BuildAndStart();
  if (!server->server_) {
    return base::Error{"listen " + options.address + ": the gRPC server did not start"};
  }
  server->requestCall();
  server->thread_ = std::thread([raw = server.get()] { raw->drive(); });
  return server;
}

GrpcRuntimeServer::~GrpcRuntimeServer() {
  if (server_) shutdown(std::chrono::system_clock::now());
  // Next() returns false only once the remaining events are drained, and handling those still uses
  // this object, so the thread must end first.
  if (thread_.joinable()) thread_.join();
}

void GrpcRuntimeServer::shutdown(std::chrono::system_clock::time_point deadline) {
  std::call_once(shutdownOnce_, [&] {
    // Waits for running calls, which end through events on the queue thread, so shutdown() must
    // not be called from a handler.
    server_->Shutdown(deadline);
    // No operation may start on a queue that is shut down: from here on
    // they are refused.
    {
      // The exclusive lock waits for any begin() that is just starting an operation under the
      // shared lock.
      std::unique_lock<std::shared_mutex> lock(gate_->mutex);
      gate_->closed = true;
    }
    queue_->Shutdown();
  });
}

// One call is always waiting to be matched; each match asks for the next.
void GrpcRuntimeServer::requestCall() {
  auto call = std::shared_ptr<GrpcRuntimeCall>(new GrpcRuntimeCall(gate_));
  call->onRequested_ = [this](std::shared_ptr<GrpcRuntimeCall> matched, bool ok) {
    if (!ok) return;  // shutting down
    requestCall();
    // From here on gRPC reports the call's end (answered or cancelled).
    dispatch(std::move(matched));
  };
  call->context_.AsyncNotifyWhenDone(&call->tags_[GrpcRuntimeCall::kDone]);
  call->begin(GrpcRuntimeCall::kRequested, nullptr, [this, &call](void* tag) {
    generic_.RequestCall(&call->context_, &call->stream_, queue_.get(), queue_.get(), tag);
  });
}

void GrpcRuntimeServer::dispatch(std::shared_ptr<GrpcRuntimeCall> call) {
  // Held only from here, because gRPC delivers the done event only for a call that was matched.
  call->pending_[GrpcRuntimeCall::kDone] = call;
  const std::string& path = call->method();
  const std::size_t slash = path.rfind('/');
  bool served = false;
  if (slash != std::string::npos && slash > 0 && path[0] == '/') {
    // For "/a.B/C" the last slash is at 4, giving service "a.B" and method "C". A path such as
    // "/C", with its only slash at 0, is answered UNIMPLEMENTED.
    const std::string_view serviceName = std::string_view(path).substr(1, slash - 1);
    const std::string_view method = std::string_view(path).substr(slash + 1);
    for (Service* service : services_) {
      if (serviceName != service->fullName()) continue;
      const base::Status handled = base::catchAll([&] { served = service->serve(method, call); });
      if (!handled) {
        call->finish(Status(StatusCode::kInternal, "the server failed while starting this call"));
        return;
      }
      break;
    }
  }
  if (!served) call->finish(Status(StatusCode::kUnimplemented, "unknown method " + path));
}

void GrpcRuntimeServer::drive() noexcept {
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) {
    // The tag lies inside the call and may be freed with it during complete(), so it is not used
    // after that.
    auto* event = static_cast<GrpcRuntimeCall::Tag*>(tag);
    // What a handler logs goes out in one write when it returns.
    logging::Batch batch;
    (void)base::catchAll([&] { event->call->complete(event->op, ok); });
  }
}

}  // namespace zelk::rpc
