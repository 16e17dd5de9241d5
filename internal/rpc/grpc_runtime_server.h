// A gRPC server on the gRPC runtime: one completion queue and one thread
// of its own.
//
// Every call arrives through gRPC's generic service and goes, by its
// "/package.Service/Method" path, to the Service that names it; a path no
// service knows is answered UNIMPLEMENTED. The queue thread is the only
// thread that polls: it reads requests, runs handlers (which must not
// block) and the continuations of every operation.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/rpc/grpc_runtime_call.h"
#include "internal/rpc/service.h"

namespace zelk::rpc {

class GrpcRuntimeServer {
 public:
  struct Options {
    std::string address;  // e.g. "unix:/tmp/plugin123"
    std::shared_ptr<grpc::ServerCredentials> credentials;
    int maxMessageSize = 4 << 20;  // each way
  };

  // Starts serving `services` (not owned; they outlive the server). A server
  // reflection service for all of them (and itself) is added. An error when
  // gRPC cannot listen.
  static base::Result<std::unique_ptr<GrpcRuntimeServer>> start(const Options& options,
                                                                std::vector<Service*> services);
  ~GrpcRuntimeServer();  // shuts down (now) if shutdown() was not called
  GrpcRuntimeServer(const GrpcRuntimeServer&) = delete;
  GrpcRuntimeServer& operator=(const GrpcRuntimeServer&) = delete;

  // Refuses new calls and cancels the ones still running at `deadline`;
  // returns once every call has ended. Thread-safe; later calls do nothing.
  void shutdown(std::chrono::system_clock::time_point deadline);

 private:
  GrpcRuntimeServer() = default;
  void requestCall();
  void dispatch(std::shared_ptr<GrpcRuntimeCall> call);
  void drive() noexcept;

  std::shared_ptr<QueueGate> gate_ = std::make_shared<QueueGate>();
  std::unique_ptr<Service> reflection_;
  std::vector<Service*> services_;
  grpc::AsyncGenericService generic_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
  std::once_flag shutdownOnce_;
};

}  // namespace zelk::rpc
