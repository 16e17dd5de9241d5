#include "internal/proto6/provider_service.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "internal/base/catch_all.h"
#include "internal/base/go_quote.h"
#include "internal/base/utf8.h"
#include "internal/framework/server.h"
#include "internal/proto6/from_proto.h"
#include "internal/proto6/rpc_log.h"
#include "internal/proto6/to_proto.h"
#include "internal/proto6/worker_pool.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::proto6 {

namespace {

using framework::Diagnostics;
using framework::ProviderServer;
using framework::TypeKind;
using grpc::CallbackServerContext;
using grpc::ServerUnaryReactor;

const char* typeField(TypeKind kind) {
  switch (kind) {
    case TypeKind::Resource:
      return "tf_resource_type";
    case TypeKind::DataSource:
      return "tf_data_source_type";
    case TypeKind::EphemeralResource:
      return "tf_ephemeral_resource_type";
    case TypeKind::ListResource:
      return "tf_list_resource_type";
    case TypeKind::Action:
      return "tf_action_type";
    case TypeKind::StateStore:
      return "tf_state_store_type";
  }
  return "tf_type";
}

void logClientCapabilities(const RpcLog& log, bool announced,
                           const tfplugin6::ClientCapabilities& capabilities) {
  if (!announced) {
    log.trace("No announced client capabilities");
    return;
  }
  log.trace("Announced client capabilities",
            {{"tf_client_capability_deferral_allowed", capabilities.deferral_allowed()},
             {"tf_client_capability_write_only_attributes_allowed",
              capabilities.write_only_attributes_allowed()}});
}

Diagnostics notFound(TypeKind kind, const std::string& typeName) {
  Diagnostics diagnostics;
  diagnostics.append(ProviderServer::typeNotFound(kind, typeName));
  return diagnostics;
}

// How a call ends whose handler threw (out of memory, say): an error the
// client shows, instead of the process ending. The exception's text goes to
// the log, not to the client.
grpc::Status statusOf(const base::Status& done, RpcLog& log) {
  if (done) return grpc::Status::OK;
  (void)base::catchAll([&] { log.failed(done.error()); });
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "the provider failed while serving this call; see its log");
}

ServerUnaryReactor* finished(CallbackServerContext* context,
                             const grpc::Status& status = grpc::Status::OK) {
  ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

// A unary call whose work runs on a worker of the pool; the client's
// cancellation cancels the call's framework context. gRPC deletes nothing:
// the reactor deletes itself once gRPC reports the call done.
class BlockingCall final : public ServerUnaryReactor {
 public:
  explicit BlockingCall(std::shared_ptr<base::Context> context) : context_(std::move(context)) {}
  void OnCancel() override { context_->cancel(); }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<base::Context> context_;
};

// A server stream that sends one message, then ends the call.
template <class Message>
class SingleMessageStream final : public grpc::ServerWriteReactor<Message> {
 public:
  explicit SingleMessageStream(Message message) : message_(std::move(message)) {
    this->StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  Message message_;
};

// WriteStateBytes: reads the client's chunks to the end, then answers with
// the "State Store Type Not Found" diagnostic for the type the first chunk
// names.
class StateChunkSink final
    : public grpc::ServerReadReactor<tfplugin6::WriteStateBytes::RequestChunk> {
 public:
  StateChunkSink(tfplugin6::WriteStateBytes::Response* response, std::string providerAddress)
      : response_(response), log_("WriteStateBytes", providerAddress) {
    log_.received();
    StartRead(&chunk_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      if (!typeKnown_ && chunk_.has_meta()) {
        typeName_ = chunk_.meta().type_name();
        typeKnown_ = true;
      }
      StartRead(&chunk_);
      return;
    }
    log_.with(typeField(TypeKind::StateStore), typeName_);
    log_.sendingDownstream();
    const Diagnostics diagnostics = notFound(TypeKind::StateStore, typeName_);
    log_.downstreamResponse(diagnostics);
    toProto(diagnostics, response_->mutable_diagnostics());
    log_.served();
    Finish(grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  tfplugin6::WriteStateBytes::Response* response_;
  tfplugin6::WriteStateBytes::RequestChunk chunk_;
  RpcLog log_;
  std::string typeName_;
  bool typeKnown_ = false;
};

class ProviderService final : public tfplugin6::Provider::CallbackService {
 public:
  ProviderService(std::unique_ptr<ProviderServer> server, std::string providerAddress)
      : server_(std::move(server)), address_(std::move(providerAddress)) {}

  ~ProviderService() override {
    std::unique_lock<std::mutex> lock(workersMutex_);
    workersIdle_.wait(lock, [this] { return workers_ == 0; });
  }

  // --- provider-level RPCs -------------------------------------------------

  ServerUnaryReactor* GetMetadata(CallbackServerContext* context,
                                  const tfplugin6::GetMetadataRequest*,
                                  tfplugin6::GetMetadataResponse* response) override {
    RpcLog log("GetMetadata", address_);
    log.received();
    log.sendingDownstream();
    const ProviderServer::SchemaSet& schemas = server_->schemas();
    log.downstreamResponse(schemas.diagnostics);
    serverCapabilities(response->mutable_server_capabilities());
    for (const auto& [name, schema] : schemas.dataSources) {
      response->add_data_sources()->set_type_name(name);
    }
    for (const auto& [name, schema] : schemas.resources) {
      response->add_resources()->set_type_name(name);
    }
    toProto(schemas.diagnostics, response->mutable_diagnostics());
    logServerCapabilities(log, response->server_capabilities());
    log.served();
    return finished(context);
  }

  ServerUnaryReactor* GetProviderSchema(CallbackServerContext* context,
                                        const tfplugin6::GetProviderSchema::Request*,
                                        tfplugin6::GetProviderSchema::Response* response) override {
    RpcLog log("GetProviderSchema", address_);
    log.received();
    log.sendingDownstream();
    const ProviderServer::SchemaSet& schemas = server_->schemas();
    log.downstreamResponse(schemas.diagnostics);
    toProto(schemas.provider, response->mutable_provider());
    for (const auto& [name, schema] : schemas.dataSources) {
      toProto(schema, &(*response->mutable_data_source_schemas())[name]);
    }
    for (const auto& [name, schema] : schemas.resources) {
      toProto(schema, &(*response->mutable_resource_schemas())[name]);
    }
    toProto(schemas.diagnostics, response->mutable_diagnostics());
    serverCapabilities(response->mutable_server_capabilities());
    logServerCapabilities(log, response->server_capabilities());
    log.served();
    return finished(context);
  }

  ServerUnaryReactor* ValidateProviderConfig(
      CallbackServerContext* context, const tfplugin6::ValidateProviderConfig::Request* request,
      tfplugin6::ValidateProviderConfig::Response* response) override {
    RpcLog log("ValidateProviderConfig", address_);
    log.received();
    return runInline(context, std::move(log),
                     [this, request, response](const base::Context&, RpcLog& log) {
                       const Diagnostics diagnostics = server_->validateProviderConfig(
                           configDecoder(request->has_config() ? &request->config() : nullptr));
                       log.downstreamResponse(diagnostics);
                       toProto(diagnostics, response->mutable_diagnostics());
                     });
  }

  ServerUnaryReactor* ConfigureProvider(CallbackServerContext*,
                                        const tfplugin6::ConfigureProvider::Request* request,
                                        tfplugin6::ConfigureProvider::Response* response) override {
    RpcLog log("ConfigureProvider", address_);
    log.received();
    logClientCapabilities(log, request->has_client_capabilities(), request->client_capabilities());
    return runBlocking(
        std::move(log), [this, request, response](const base::Context& context, RpcLog& log) {
          const Diagnostics diagnostics = server_->configureProvider(
              context, configDecoder(request->has_config() ? &request->config() : nullptr),
              request->terraform_version(), request->client_capabilities().deferral_allowed());
          log.downstreamResponse(diagnostics);
          toProto(diagnostics, response->mutable_diagnostics());
        });
  }

  ServerUnaryReactor* StopProvider(CallbackServerContext* context,
                                   const tfplugin6::StopProvider::Request*,
                                   tfplugin6::StopProvider::Response* response) override {
    RpcLog log("StopProvider", address_);
    log.received();
    log.sendingDownstream();
    log.trace("Closing all our contexts");
    server_->stopProvider();
    log.trace("Closed all our contexts");
    log.downstreamResponse(Diagnostics{});
    response->set_error("");
    log.served();
    return finished(context);
  }

  // --- data sources ----------------------------------------------------------

  ServerUnaryReactor* ValidateDataResourceConfig(
      CallbackServerContext* context, const tfplugin6::ValidateDataResourceConfig::Request* request,
      tfplugin6::ValidateDataResourceConfig::Response* response) override {
    RpcLog log("ValidateDataResourceConfig", address_);
    log.with(typeField(TypeKind::DataSource), request->type_name());
    log.received();
    return runInline(context, std::move(log),
                     [this, request, response](const base::Context& context, RpcLog& log) {
                       const Diagnostics diagnostics = server_->validateDataResourceConfig(
                           context, request->type_name(),
                           configDecoder(request->has_config() ? &request->config() : nullptr));
                       log.downstreamResponse(diagnostics);
                       toProto(diagnostics, response->mutable_diagnostics());
                     });
  }

  ServerUnaryReactor* ReadDataSource(CallbackServerContext*,
                                     const tfplugin6::ReadDataSource::Request* request,
                                     tfplugin6::ReadDataSource::Response* response) override {
    RpcLog log("ReadDataSource", address_);
    log.with(typeField(TypeKind::DataSource), request->type_name());
    log.received();
    logClientCapabilities(log, request->has_client_capabilities(), request->client_capabilities());
    return runBlocking(std::move(log),
                       [this, request, response](const base::Context& context, RpcLog& log) {
                         ProviderServer::ReadResult result = server_->readDataSource(
                             context, request->type_name(),
                             configDecoder(request->has_config() ? &request->config() : nullptr));
                         log.downstreamResponse(result.diagnostics);
                         if (result.state) toProto(*result.state, response->mutable_state());
                         toProto(result.diagnostics, response->mutable_diagnostics());
                       });
  }

  // --- functions and identities ------------------------------------------------

  ServerUnaryReactor* GetFunctions(CallbackServerContext* context,
                                   const tfplugin6::GetFunctions::Request*,
                                   tfplugin6::GetFunctions::Response*) override {
    return answered(context, RpcLog("GetFunctions", address_));
  }

  ServerUnaryReactor* GetResourceIdentitySchemas(
      CallbackServerContext* context, const tfplugin6::GetResourceIdentitySchemas::Request*,
      tfplugin6::GetResourceIdentitySchemas::Response*) override {
    return answered(context, RpcLog("GetResourceIdentitySchemas", address_));
  }

  ServerUnaryReactor* CallFunction(CallbackServerContext* context,
                                   const tfplugin6::CallFunction::Request* request,
                                   tfplugin6::CallFunction::Response* response) override {
    RpcLog log("CallFunction", address_);
    log.received();
    log.sendingDownstream();
    const std::string text = "Function Not Found: No function named " +
                             base::goQuote(request->name()) + " was found in the provider.";
    log.trace("Received downstream response", {{"function_error_exists", true}});
    log.record(logging::Level::Error, "Response contains function error",
               {{"function_error_text", text}});
    response->mutable_error()->set_text(base::repairUtf8(text));
    log.served();
    return finished(context);
  }

  // --- resources, ephemeral and list resources, state stores, actions: none --------

#define ZELK_NOT_FOUND(Rpc, Kind, field)                                                          \
  ServerUnaryReactor* Rpc(CallbackServerContext* context, const tfplugin6::Rpc::Request* request, \
                          tfplugin6::Rpc::Response* response) override {                          \
    return notFoundCall(context, #Rpc, TypeKind::Kind, request->field(),                          \
                        response->mutable_diagnostics());                                         \
  }

  ZELK_NOT_FOUND(ValidateResourceConfig, Resource, type_name)
  ZELK_NOT_FOUND(UpgradeResourceState, Resource, type_name)
  ZELK_NOT_FOUND(UpgradeResourceIdentity, Resource, type_name)
  ZELK_NOT_FOUND(ReadResource, Resource, type_name)
  ZELK_NOT_FOUND(PlanResourceChange, Resource, type_name)
  ZELK_NOT_FOUND(ApplyResourceChange, Resource, type_name)
  ZELK_NOT_FOUND(ImportResourceState, Resource, type_name)
  ZELK_NOT_FOUND(MoveResourceState, Resource, target_type_name)
  ZELK_NOT_FOUND(GenerateResourceConfig, Resource, type_name)
  ZELK_NOT_FOUND(ValidateEphemeralResourceConfig, EphemeralResource, type_name)
  ZELK_NOT_FOUND(OpenEphemeralResource, EphemeralResource, type_name)
  ZELK_NOT_FOUND(RenewEphemeralResource, EphemeralResource, type_name)
  ZELK_NOT_FOUND(CloseEphemeralResource, EphemeralResource, type_name)
  ZELK_NOT_FOUND(ValidateListResourceConfig, ListResource, type_name)
  ZELK_NOT_FOUND(ConfigureStateStore, StateStore, type_name)
  ZELK_NOT_FOUND(LockState, StateStore, type_name)
  ZELK_NOT_FOUND(UnlockState, StateStore, type_name)
  ZELK_NOT_FOUND(GetStates, StateStore, type_name)
  ZELK_NOT_FOUND(DeleteState, StateStore, type_name)
  ZELK_NOT_FOUND(PlanAction, Action, action_type)
  ZELK_NOT_FOUND(ValidateActionConfig, Action, type_name)
#undef ZELK_NOT_FOUND

  ServerUnaryReactor* ValidateStateStoreConfig(
      CallbackServerContext* context, const tfplugin6::ValidateStateStore::Request* request,
      tfplugin6::ValidateStateStore::Response* response) override {
    return notFoundCall(context, "ValidateStateStoreConfig", TypeKind::StateStore,
                        request->type_name(), response->mutable_diagnostics());
  }

  grpc::ServerWriteReactor<tfplugin6::ListResource::Event>* ListResource(
      CallbackServerContext*, const tfplugin6::ListResource::Request* request) override {
    tfplugin6::ListResource::Event event;
    notFoundDiagnostics("ListResource", TypeKind::ListResource, request->type_name(),
                        event.mutable_diagnostic());
    return new SingleMessageStream<tfplugin6::ListResource::Event>(std::move(event));
  }

  grpc::ServerWriteReactor<tfplugin6::ReadStateBytes::Response>* ReadStateBytes(
      CallbackServerContext*, const tfplugin6::ReadStateBytes::Request* request) override {
    tfplugin6::ReadStateBytes::Response message;
    notFoundDiagnostics("ReadStateBytes", TypeKind::StateStore, request->type_name(),
                        message.mutable_diagnostics());
    return new SingleMessageStream<tfplugin6::ReadStateBytes::Response>(std::move(message));
  }

  grpc::ServerWriteReactor<tfplugin6::InvokeAction::Event>* InvokeAction(
      CallbackServerContext*, const tfplugin6::InvokeAction::Request* request) override {
    tfplugin6::InvokeAction::Event event;
    notFoundDiagnostics("InvokeAction", TypeKind::Action, request->action_type(),
                        event.mutable_completed()->mutable_diagnostics());
    return new SingleMessageStream<tfplugin6::InvokeAction::Event>(std::move(event));
  }

  grpc::ServerReadReactor<tfplugin6::WriteStateBytes::RequestChunk>* WriteStateBytes(
      CallbackServerContext*, tfplugin6::WriteStateBytes::Response* response) override {
    return new StateChunkSink(response, address_);
  }

 private:
  static void logServerCapabilities(const RpcLog& log,
                                    const tfplugin6::ServerCapabilities& capabilities) {
    log.trace("Announced server capabilities",
              {{"tf_server_capability_get_provider_schema_optional",
                capabilities.get_provider_schema_optional()},
               {"tf_server_capability_move_resource_state", capabilities.move_resource_state()},
               {"tf_server_capability_plan_destroy", capabilities.plan_destroy()},
               {"tf_server_capability_generate_resource_config",
                capabilities.generate_resource_config()}});
  }

  // An RPC whose empty response is the whole answer.
  static ServerUnaryReactor* answered(CallbackServerContext* context, RpcLog log) {
    log.received();
    log.sendingDownstream();
    log.downstreamResponse(Diagnostics{});
    log.served();
    return finished(context);
  }

  void notFoundDiagnostics(const char* rpc, TypeKind kind, const std::string& typeName,
                           google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) const {
    RpcLog log(rpc, address_);
    log.with(typeField(kind), typeName);
    log.received();
    log.sendingDownstream();
    const Diagnostics diagnostics = notFound(kind, typeName);
    log.downstreamResponse(diagnostics);
    toProto(diagnostics, out);
    log.served();
  }

  ServerUnaryReactor* notFoundCall(CallbackServerContext* context, const char* rpc, TypeKind kind,
                                   const std::string& typeName,
                                   google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) {
    notFoundDiagnostics(rpc, kind, typeName, out);
    return finished(context);
  }

  // Runs `work` on the calling gRPC thread with a fresh call context, then
  // finishes the call: for validation, which only looks at the request and
  // never waits for anything, a hand-off to a worker would cost more than
  // the work.
  template <class Work>
  ServerUnaryReactor* runInline(CallbackServerContext* callContext, RpcLog log, Work work) {
    std::shared_ptr<base::Context> context = server_->newCallContext();
    context->setTracer(log.frameworkTracer());
    const base::Status done = base::catchAll([&] {
      log.sendingDownstream();
      work(*context, log);
      log.served();
    });
    return finished(callContext, statusOf(done, log));
  }

  // Runs `work` on a worker thread with a fresh call context, then finishes
  // the call. `work` fills the response and logs its outcome.
  template <class Work>
  ServerUnaryReactor* runBlocking(RpcLog log, Work work) {
    std::shared_ptr<base::Context> context = server_->newCallContext();
    context->setTracer(log.frameworkTracer());
    auto* reactor = new BlockingCall(context);
    {
      std::lock_guard<std::mutex> lock(workersMutex_);
      ++workers_;
    }
    const bool started =
        pool_.run([this, reactor, context, log = std::move(log), work = std::move(work)]() mutable {
          {
            RpcLog callLog = std::move(log);
            Work callWork = std::move(work);
            std::shared_ptr<base::Context> callContext = std::move(context);
            const base::Status done = base::catchAll([&] {
              callLog.sendingDownstream();
              callWork(*callContext, callLog);
              callLog.served();
            });
            // The request and response die with the call: nothing of it is
            // touched once it is finished.
            reactor->Finish(statusOf(done, callLog));
          }
          workerDone();
        });
    if (!started) {
      workerDone();
      reactor->Finish(
          grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread available for the call"));
    }
    return reactor;
  }

  void workerDone() {
    std::lock_guard<std::mutex> lock(workersMutex_);
    --workers_;
    workersIdle_.notify_all();
  }

  std::unique_ptr<ProviderServer> server_;
  std::string address_;

  std::mutex workersMutex_;
  std::condition_variable workersIdle_;
  int workers_ = 0;  // calls whose work has not finished
  // Destroyed first: by then no call's work is running.
  WorkerPool pool_;
};

}  // namespace

std::unique_ptr<grpc::Service> newProviderService(framework::ProviderFactory factory,
                                                  std::string providerAddress) {
  std::unique_ptr<framework::Provider> provider;
  try {
    if (factory) provider = factory();
  } catch (const std::exception&) {
    provider.reset();
  }
  return std::make_unique<ProviderService>(std::make_unique<ProviderServer>(std::move(provider)),
                                           std::move(providerAddress));
}

}  // namespace zelk::proto6
