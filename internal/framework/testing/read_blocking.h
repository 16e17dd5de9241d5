// A data source read that blocks its caller, for tests that do not need the
// server's asynchronous form.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/framework/server.h"

namespace zelk::framework::testing {

// ProviderServer::readDataSource, waiting until the read ends; cancelled with
// `ctx`, whose tracer sees the read's trace.
ProviderServer::ReadResult readDataSourceBlocking(ProviderServer& server, const base::Context& ctx,
                                                  const std::string& typeName,
                                                  const ConfigDecoder& decode);

}  // namespace zelk::framework::testing
