#include "internal/framework/testing/read_blocking.h"

#include <future>
#include <memory>
#include <string_view>
#include <utility>

namespace zelk::framework::testing {

ProviderServer::ReadResult readDataSourceBlocking(ProviderServer& server, const base::Context& ctx,
                                                  const std::string& typeName,
                                                  const ConfigDecoder& decode) {
  // The read's own context, cancelled with `ctx`. Its tracer may refer to
  // `ctx`: the server traces nothing after the read has ended.
  std::shared_ptr<base::Context> linked = base::Context::make();
  linked->setTracer([&ctx](std::string_view message) { ctx.trace(message); });
  const base::Context::Registration cancels = ctx.onCancel([linked] { linked->cancel(); });
  auto ended = std::make_shared<std::promise<ProviderServer::ReadResult>>();
  server.readDataSource(linked, typeName, decode, [ended](ProviderServer::ReadResult result) {
    ended->set_value(std::move(result));
  });
  return ended->get_future().get();
}

}  // namespace zelk::framework::testing
