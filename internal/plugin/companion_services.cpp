#include "internal/plugin/companion_services.h"

#include <chrono>

namespace zelk::plugin {

namespace {

// Nothing is brokered: reads until the client half-closes or cancels, then
// ends the call with OK.
class IdleBrokerStream final
    : public grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo> {
 public:
  IdleBrokerStream() { StartRead(&info_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&info_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }

 private:
  ::plugin::ConnInfo info_;
};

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

grpc::ServerBidiReactor<::plugin::ConnInfo, ::plugin::ConnInfo>* BrokerService::StartStream(
    grpc::CallbackServerContext*) {
  return new IdleBrokerStream();
}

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
