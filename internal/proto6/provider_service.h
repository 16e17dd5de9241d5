// The tfplugin6.Provider gRPC service over the framework's ProviderServer.
#pragma once

#include <memory>
#include <string>

#include "internal/framework/provider.h"
#include "internal/rpc/service.h"

namespace zelk::proto6 {

// Builds the service: calls `factory` once for the provider that serves the
// whole process. `providerAddress` (e.g. "registry.terraform.io/zelklab/zelk")
// goes into every log record.
//
// Every call runs on the server's queue thread, except the end of a read:
// the thread that ends it (the HTTP client's) writes the answer. A call's
// framework context ends when the client cancels the call or sends
// StopProvider. Destroy the service only after the server has shut down.
std::unique_ptr<rpc::Service> newProviderService(framework::ProviderFactory factory,
                                                  std::string providerAddress);

}  // namespace zelk::proto6
