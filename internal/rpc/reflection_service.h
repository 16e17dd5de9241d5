// gRPC server reflection (grpc.reflection.v1alpha): lists the services a
// server offers and describes them from the generated descriptor pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/rpc/service.h"

namespace zelk::rpc {

// Answers for `serviceNames` and for itself.
std::unique_ptr<Service> newReflectionService(std::vector<std::string> serviceNames);

}  // namespace zelk::rpc
