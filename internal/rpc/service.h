// The methods of one gRPC service, as a server dispatches calls to them.
#pragma once

#include <string_view>

#include "internal/rpc/server_call.h"

namespace zelk::rpc {

class Service {
 public:
  virtual ~Service() = default;
  // Full name, e.g. "grpc.health.v1.Health"; its descriptor must be in the
  // generated pool (reflection describes it from there).
  virtual const char* fullName() const = 0;
  // Starts serving `call` of `method` (the name after the last '/') on the
  // server's thread; returns false when the service has no such method.
  // Must not block.
  virtual bool serve(std::string_view method, CallPtr call) = 0;
};

}  // namespace zelk::rpc
