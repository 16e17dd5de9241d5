// The tfplugin6.Provider gRPC service over the framework's ProviderServer.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "internal/framework/provider.h"

namespace zelk::proto6 {

// Builds the service: calls `factory` once for the provider that serves the
// whole process. `providerAddress` (e.g. "registry.terraform.io/zelklab/zelk")
// goes into every log record.
//
// Configuration and reads run on worker threads reused from call to call
// (see worker_pool.h); a call's framework context ends when the client
// cancels the call or sends StopProvider. Validation, which only checks the
// request (a data source's Configure included, which must not block), runs
// on the calling gRPC thread. Destroy the service only after the gRPC server that
// serves it has shut down: the destructor waits for calls still running.
std::unique_ptr<grpc::Service> newProviderService(framework::ProviderFactory factory,
                                                  std::string providerAddress);

}  // namespace zelk::proto6
