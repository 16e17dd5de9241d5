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

namespace {

// Answers OK and reports the call once it is done (answered or cancelled).
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit ShutdownReactor(std::function<void()> done) : done_(std::move(done)) {
    Finish(grpc::Status::OK);
  }
  void OnDone() override {
    std::function<void()> done = std::move(done_);
    delete this;
    if (done) done();
  }

 private:
  std::function<void()> done_;
};

}  // namespace

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext*,
                                                      const ::plugin::Empty*, ::plugin::Empty*) {
  return new ShutdownReactor(onShutdown_);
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
