// The plugin protocol's companion services: the connection broker (accepted
// and left idle, Terraform brokers nothing), the controller (Shutdown) and
// the forwarding of the process's standard streams.
#pragma once

#include <functional>

#include "internal/plugin/stdio_forwarder.h"
#include "plugin.grpc.pb.h"

namespace zelk::plugin {

// Callback API: an open broker stream holds no thread while it waits.
class BrokerService final : public ::plugin::GRPCBroker::CallbackService {
 public:
  grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo>* StartStream(
      grpc::CallbackServerContext* context) override;
};

// Callback API, so that the caller learns of a Shutdown only once its answer
// has gone out: the client then sees OK rather than a cancelled call.
class ControllerService final : public ::plugin::GRPCController::CallbackService {
 public:
  // `onShutdown` is called once per Shutdown call and must not block.
  explicit ControllerService(std::function<void()> onShutdown)
      : onShutdown_(std::move(onShutdown)) {}
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context,
                                     const ::plugin::Empty* request,
                                     ::plugin::Empty* response) override;

 private:
  std::function<void()> onShutdown_;
};

class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioForwarder& forwarder) : forwarder_(forwarder) {}
  // Sends chunks until the client cancels or the server shuts down.
  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override;

 private:
  StdioForwarder& forwarder_;
};

}  // namespace zelk::plugin
