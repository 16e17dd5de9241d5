// The plugin protocol's companion services: health ("plugin" serving), the
// connection broker (accepted and left idle, Terraform brokers nothing), the
// controller (Shutdown) and the forwarding of the process's standard
// streams. None holds a thread while a call waits.
#pragma once

#include <functional>
#include <string>

#include "internal/plugin/stdio_forwarder.h"
#include "internal/rpc/service.h"

namespace zelk::plugin {

// grpc.health.v1.Health: "" and "plugin" are SERVING.
class HealthService final : public rpc::Service {
 public:
  const char* fullName() const override { return "grpc.health.v1.Health"; }
  bool serve(std::string_view method, rpc::CallPtr call) override;
};

class BrokerService final : public rpc::Service {
 public:
  const char* fullName() const override { return "plugin.GRPCBroker"; }
  bool serve(std::string_view method, rpc::CallPtr call) override;
};

// The caller learns of a Shutdown only once its answer has gone out: the
// client then sees OK rather than a cancelled call.
class ControllerService final : public rpc::Service {
 public:
  // `onShutdown` is called once per Shutdown call and must not block.
  explicit ControllerService(std::function<void()> onShutdown)
      : onShutdown_(std::move(onShutdown)) {}
  const char* fullName() const override { return "plugin.GRPCController"; }
  bool serve(std::string_view method, rpc::CallPtr call) override;

 private:
  std::function<void()> onShutdown_;
};

// Sends the forwarder's chunks until the client cancels or the forwarder
// closes (server shutdown).
class StdioService final : public rpc::Service {
 public:
  explicit StdioService(StdioForwarder& forwarder) : forwarder_(forwarder) {}
  const char* fullName() const override { return "plugin.GRPCStdio"; }
  bool serve(std::string_view method, rpc::CallPtr call) override;

 private:
  StdioForwarder& forwarder_;
};

}  // namespace zelk::plugin
