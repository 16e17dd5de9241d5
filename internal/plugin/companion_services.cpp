#include "internal/plugin/companion_services.h"

#include <chrono>

namespace zelk::plugin {

grpc::Status BrokerService::StartStream(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) {
  // Nothing is brokered: read until the client half-closes or cancels.
  ::plugin::ConnInfo info;
  while (stream->Read(&info)) {
  }
  return grpc::Status::OK;
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const ::plugin::Empty*,
                                         ::plugin::Empty*) {
  if (onShutdown_) onShutdown_();
  return grpc::Status::OK;
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty*,
                                       grpc::ServerWriter<::plugin::StdioData>* writer) {
  using namespace std::chrono_literals;
  while (!context->IsCancelled() && !forwarder_.closed()) {
    std::optional<StdioForwarder::Chunk> chunk = forwarder_.next(100ms);
    if (!chunk) continue;
    ::plugin::StdioData data;
    data.set_channel(chunk->channel == StdioForwarder::Channel::Stdout
                         ? ::plugin::StdioData::STDOUT
                         : ::plugin::StdioData::STDERR);
    data.set_data(std::move(chunk->data));
    if (!writer->Write(data)) break;
  }
  return grpc::Status::OK;
}

}  // namespace zelk::plugin
