// Calls every RPC of tfplugin6.Provider once, for tests that check a server
// answers all of them.
#pragma once

#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tfplugin6.grpc.pb.h"

namespace zelk::proto6::testing {

struct RpcOutcome {
  std::string rpc;
  grpc::Status status;
  // Summaries of the diagnostics (or the function error text) answered.
  std::vector<std::string> summaries;
};

// Asks about type name `typeName` where a request names a type. Requests
// carry no configuration.
std::vector<RpcOutcome> callEveryRpc(tfplugin6::Provider::Stub& stub, const std::string& typeName);

// The one diagnostic summary (or function error text) an RPC answers when
// `typeName` is not offered by the provider; empty for RPCs that name no
// type and answer without diagnostics. ConfigureProvider is not listed: its
// answer depends on the provider.
std::string notOfferedSummary(const std::string& rpc, const std::string& typeName);

}  // namespace zelk::proto6::testing
