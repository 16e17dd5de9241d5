/*
 * Answers the tfplugin6.Provider RPCs on top of a framework ProviderServer. serve looks the method
 * name up in a table of handlers: provider-level calls and data source calls ask the framework,
 * while calls about resources, actions, state stores and the like get a not-found diagnostic built
 * here. Inline handlers fill the response and unary sends it, whereas ReadDataSource begins in
 * startRead and is answered by endRead, perhaps on another thread. Unfinished reads are counted
 * under readsMutex_, and the destructor waits for that count to reach zero. A call that succeeds
 * logs in a fixed order: received, sent downstream, downstream response, served.
 */
#include "internal/proto6/provider_service.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/catch_all.h"
#include "internal/base/go_quote.h"
#include "internal/base/utf8.h"
#include "internal/framework/server.h"
#include "internal/proto6/from_proto.h"
#include "internal/proto6/rpc_log.h"
#include "internal/proto6/to_proto.h"
#include "internal/rpc/unary_call.h"
#include "tfplugin6.pb.h"

namespace zelk::proto6 {

namespace {

using framework::Diagnostics;
using framework::ProviderServer;
using framework::TypeKind;

// Maps a kind to the log field that carries the type name, so a data source read logs
// "tf_data_source_type":"test_thing". The switch has no default, which lets a compiler that checks
// enum switches point out a newly added kind; a value outside the listed ones falls through to
// "tf_type".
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

// `announced` has to come from the request's has_client_capabilities(): protobuf returns a default
// message for an unset field, so the flags alone would read as false both for a client that said
// nothing and for one that said no.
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

// Wraps the framework's single not-found diagnostic in a list, because the logging and toProto
// calls work on Diagnostics.
Diagnostics notFound(TypeKind kind, const std::string& typeName) {
  Diagnostics diagnostics;
  diagnostics.append(ProviderServer::typeNotFound(kind, typeName));
  return diagnostics;
}

// How a call ends whose handler threw (out of memory, say): an error the
// client shows, instead of the process ending. The exception's text goes to
// the log, not to the client.
rpc::Status failedCall(const base::Status& done, RpcLog& log) {
  (void)base::catchAll([&] { log.failed(done.error()); });
  // Reached even if writing the log record threw as well, since that write has its own catchAll.
  // The caller therefore gets a status to end the call with in either case.
  return rpc::Status(rpc::StatusCode::kInternal,
                     "the provider failed while serving this call; see its log");
}

// The handle to one call with its request and response. It is copied into callbacks, so a read can
// be answered after the function that started it has returned.
template <class Request, class Response>
using Unary = rpc::UnaryPtr<Request, Response>;

// Handlers share server_ and address_ and keep the rest of a call's state in locals or in objects
// owned by its callbacks. The one thing that changes across calls here is the count of unfinished
// reads.
class ProviderService final : public rpc::Service {
 public:
  ProviderService(std::unique_ptr<ProviderServer> server, std::string providerAddress)
      : server_(std::move(server)), address_(std::move(providerAddress)) {}

  // Reads still running hold the framework server: the server's shutdown
  // cancelled them, and they end promptly.
  ~ProviderService() override {
    // The wait has no timeout: each readStarted must be matched by one readEnded, or destruction
    // blocks forever. It runs before the members are destroyed, so a late endRead still finds the
    // mutex, the condition variable and address_ alive.
    std::unique_lock<std::mutex> lock(readsMutex_);
    readsEnded_.wait(lock, [this] { return reads_ == 0; });
  }

  const char* fullName() const override { return "tfplugin6.Provider"; }

  // Takes the bare method name, such as "ReadResource", without the service prefix. Returns false
  // for a name that is not in the table, and in that case the call has not been started or
  // answered.
  bool serve(std::string_view method, rpc::CallPtr call) override {
    using Start = void (ProviderService::*)(rpc::CallPtr);
    // Built once, on the first call; the string_view keys point at string literals, so they stay
    // valid. The macro derives the key and both message types from one name, and its last argument
    // is the request field that holds the type name (target_type_name for MoveResourceState,
    // action_type for PlanAction). ValidateStateStoreConfig is written out by hand because its
    // messages are named ValidateStateStore, without the suffix.
    static const std::unordered_map<std::string_view, Start> methods = {
        {"GetMetadata",
         &ProviderService::unary<tfplugin6::GetMetadataRequest, tfplugin6::GetMetadataResponse,
                                 &ProviderService::getMetadata>},
        {"GetProviderSchema", &ProviderService::unary<tfplugin6::GetProviderSchema::Request,
                                                      tfplugin6::GetProviderSchema::Response,
                                                      &ProviderService::getProviderSchema>},
        {"ValidateProviderConfig",
         &ProviderService::unary<tfplugin6::ValidateProviderConfig::Request,
                                 tfplugin6::ValidateProviderConfig::Response,
                                 &ProviderService::validateProviderConfig>},
        {"ConfigureProvider", &ProviderService::unary<tfplugin6::ConfigureProvider::Request,
                                                      tfplugin6::ConfigureProvider::Response,
                                                      &ProviderService::configureProvider>},
        {"StopProvider", &ProviderService::unary<tfplugin6::StopProvider::Request,
                                                 tfplugin6::StopProvider::Response,
                                                 &ProviderService::stopProvider>},
        {"ValidateDataResourceConfig",
         &ProviderService::unary<tfplugin6::ValidateDataResourceConfig::Request,
                                 tfplugin6::ValidateDataResourceConfig::Response,
                                 &ProviderService::validateDataResourceConfig>},
        {"ReadDataSource", &ProviderService::readDataSource},
        {"GetFunctions", &ProviderService::unary<tfplugin6::GetFunctions::Request,
                                                 tfplugin6::GetFunctions::Response,
                                                 &ProviderService::getFunctions>},
        {"GetResourceIdentitySchemas",
         &ProviderService::unary<tfplugin6::GetResourceIdentitySchemas::Request,
                                 tfplugin6::GetResourceIdentitySchemas::Response,
                                 &ProviderService::getResourceIdentitySchemas>},
        {"CallFunction", &ProviderService::unary<tfplugin6::CallFunction::Request,
                                                 tfplugin6::CallFunction::Response,
                                                 &ProviderService::callFunction>},
#define ZELK_NOT_FOUND(Rpc, Kind, field)                                                   \
  {#Rpc, &ProviderService::notFoundCall<tfplugin6::Rpc::Request, tfplugin6::Rpc::Response, \
                                        TypeKind::Kind, &tfplugin6::Rpc::Request::field>},
        ZELK_NOT_FOUND(ValidateResourceConfig, Resource, type_name) ZELK_NOT_FOUND(
            UpgradeResourceState, Resource,
            type_name) ZELK_NOT_FOUND(UpgradeResourceIdentity, Resource,
                                      type_name) ZELK_NOT_FOUND(ReadResource, Resource, type_name)
            ZELK_NOT_FOUND(PlanResourceChange, Resource, type_name) ZELK_NOT_FOUND(
                ApplyResourceChange, Resource,
                type_name) ZELK_NOT_FOUND(ImportResourceState, Resource,
                                          type_name) ZELK_NOT_FOUND(MoveResourceState, Resource,
                                                                    target_type_name)
                ZELK_NOT_FOUND(GenerateResourceConfig, Resource, type_name) ZELK_NOT_FOUND(
                    ValidateEphemeralResourceConfig, EphemeralResource,
                    type_name) ZELK_NOT_FOUND(OpenEphemeralResource, EphemeralResource,
                                              type_name) ZELK_NOT_FOUND(RenewEphemeralResource,
                                                                        EphemeralResource,
                                                                        type_name)
                    ZELK_NOT_FOUND(
                        CloseEphemeralResource, EphemeralResource,
                        type_name) ZELK_NOT_FOUND(ValidateListResourceConfig, ListResource,
                                                  type_name) ZELK_NOT_FOUND(ConfigureStateStore,
                                                                            StateStore, type_name)
                        ZELK_NOT_FOUND(LockState, StateStore, type_name) ZELK_NOT_FOUND(
                            UnlockState, StateStore,
                            type_name) ZELK_NOT_FOUND(GetStates, StateStore, type_name)
                            ZELK_NOT_FOUND(DeleteState, StateStore, type_name) ZELK_NOT_FOUND(
                                PlanAction,
                                Action,
                                action_type) ZELK_NOT_FOUND(ValidateActionConfig, Action, type_name)
#undef ZELK_NOT_FOUND
                                {"ValidateStateStoreConfig",
                                 &ProviderService::notFoundCall<
                                     tfplugin6::ValidateStateStore::Request,
                                     tfplugin6::ValidateStateStore::Response, TypeKind::StateStore,
                                     &tfplugin6::ValidateStateStore::Request::type_name>},
        {"ListResource", &ProviderService::notFoundEvent<tfplugin6::ListResource::Request,
                                                         tfplugin6::ListResource::Event,
                                                         &ProviderService::listResource>},
        {"ReadStateBytes", &ProviderService::notFoundEvent<tfplugin6::ReadStateBytes::Request,
                                                           tfplugin6::ReadStateBytes::Response,
                                                           &ProviderService::readStateBytes>},
        {"InvokeAction", &ProviderService::notFoundEvent<tfplugin6::InvokeAction::Request,
                                                         tfplugin6::InvokeAction::Event,
                                                         &ProviderService::invokeAction>},
        {"WriteStateBytes", &ProviderService::writeStateBytes},
    };
    // `found` must be checked before the call is moved: on a miss the function returns without
    // having touched the handler table's target.
    auto found = methods.find(method);
    if (found == methods.end()) return false;
    (this->*found->second)(std::move(call));
    return true;
  }

 private:
  // A call answered on the queue thread: `handle` fills the response.
  // What it throws (out of memory, say) ends the call with INTERNAL.
  template <class Request, class Response,
            rpc::Status (ProviderService::*Handle)(const Request&, Response&)>
  void unary(rpc::CallPtr call) {
    // The handler is a template argument, so each table entry is a plain member function pointer
    // of the same type, Start. The handler only fills the response or returns a status; sending
    // happens below, exactly once, through either reply or fail.
    rpc::serveUnary<Request, Response>(std::move(call), [this](Unary<Request, Response> unary) {
      rpc::Status status;
      const base::Status done =
          base::catchAll([&] { status = (this->*Handle)(unary->request, unary->response); });
      // The handler's own RpcLog is gone once the exception has left it, so a new one is made to
      // record the failure. Handlers that use runInline turn an exception into a status themselves
      // and do not come through here for it.
      if (!done) {
        RpcLog log(rpcName(unary->call), address_);
        status = failedCall(done, log);
      }
      // A response left half filled by a handler that threw is not sent, because fail carries only
      // the status.
      if (status.ok()) {
        unary->reply();
      } else {
        unary->fail(status);
      }
    });
  }

  // --- provider-level RPCs -------------------------------------------------

  rpc::Status getMetadata(const tfplugin6::GetMetadataRequest&,
                          tfplugin6::GetMetadataResponse& response) {
    RpcLog log("GetMetadata", address_);
    log.received();
    log.sendingDownstream();
    // getMetadata and getProviderSchema read the same schema set; the response type selects the
    // toProto overload that decides how much of it is sent.
    const ProviderServer::SchemaSet& schemas = server_->schemas();
    log.downstreamResponse(schemas.diagnostics);
    toProto(schemas, &response);
    // Has to follow toProto, which fills in the capabilities; read earlier, they would be logged
    // as unset.
    logServerCapabilities(log, response.server_capabilities());
    log.served();
    return rpc::Status();
  }

  rpc::Status getProviderSchema(const tfplugin6::GetProviderSchema::Request&,
                                tfplugin6::GetProviderSchema::Response& response) {
    RpcLog log("GetProviderSchema", address_);
    log.received();
    log.sendingDownstream();
    // Problems found in the schemas travel as diagnostics inside the response, so the RPC itself
    // still ends with an OK status.
    const ProviderServer::SchemaSet& schemas = server_->schemas();
    log.downstreamResponse(schemas.diagnostics);
    toProto(schemas, &response);
    logServerCapabilities(log, response.server_capabilities());
    log.served();
    return rpc::Status();
  }

  rpc::Status validateProviderConfig(const tfplugin6::ValidateProviderConfig::Request& request,
                                     tfplugin6::ValidateProviderConfig::Response& response) {
    RpcLog log("ValidateProviderConfig", address_);
    log.received();
    return runInline(log, [&](const base::Context&) {
      // A missing config is passed on as nullptr. The plain getter would return an empty default
      // message, and the framework could not tell "not sent" from "sent but empty".
      const Diagnostics diagnostics = server_->validateProviderConfig(
          configDecoder(request.has_config() ? &request.config() : nullptr));
      log.downstreamResponse(diagnostics);
      toProto(diagnostics, response.mutable_diagnostics());
    });
  }

  // The provider's Configure only looks at its configuration: it runs on
  // the queue thread too.
  rpc::Status configureProvider(const tfplugin6::ConfigureProvider::Request& request,
                                tfplugin6::ConfigureProvider::Response& response) {
    RpcLog log("ConfigureProvider", address_);
    log.received();
    logClientCapabilities(log, request.has_client_capabilities(), request.client_capabilities());
    return runInline(log, [&](const base::Context& context) {
      // client_capabilities() may be read without a check: when the client sent none, the default
      // message yields false and deferral counts as not allowed.
      const Diagnostics diagnostics = server_->configureProvider(
          context, configDecoder(request.has_config() ? &request.config() : nullptr),
          request.terraform_version(), request.client_capabilities().deferral_allowed());
      log.downstreamResponse(diagnostics);
      toProto(diagnostics, response.mutable_diagnostics());
    });
  }

  // Cancels the contexts of the calls in flight. A cancelled read is not dropped: it still ends
  // through its own callback and endRead, typically with a diagnostic from the provider. Calls
  // that arrive later get fresh contexts.
  rpc::Status stopProvider(const tfplugin6::StopProvider::Request&,
                           tfplugin6::StopProvider::Response& response) {
    RpcLog log("StopProvider", address_);
    log.received();
    log.sendingDownstream();
    log.trace("Closing all our contexts");
    server_->stopProvider();
    log.trace("Closed all our contexts");
    log.downstreamResponse(Diagnostics{});
    response.set_error("");
    log.served();
    return rpc::Status();
  }

  // --- data sources ----------------------------------------------------------

  rpc::Status validateDataResourceConfig(
      const tfplugin6::ValidateDataResourceConfig::Request& request,
      tfplugin6::ValidateDataResourceConfig::Response& response) {
    RpcLog log("ValidateDataResourceConfig", address_);
    // Added before the first record, and before runInline takes the framework's tracer from this
    // log, so the records of the call can carry the type name.
    log.with(typeField(TypeKind::DataSource), request.type_name());
    log.received();
    return runInline(log, [&](const base::Context& context) {
      // Validation reports its findings as diagnostics. Only an exception makes runInline return a
      // failing status.
      const Diagnostics diagnostics = server_->validateDataResourceConfig(
          context, request.type_name(),
          configDecoder(request.has_config() ? &request.config() : nullptr));
      log.downstreamResponse(diagnostics);
      toProto(diagnostics, response.mutable_diagnostics());
    });
  }

  using ReadCall = Unary<tfplugin6::ReadDataSource::Request, tfplugin6::ReadDataSource::Response>;

  // Started on the queue thread and ended by whichever thread ends the read
  // (the HTTP client's, for an exchange): that thread writes the answer.
  // The client's cancellation cancels the read's context.
  void readDataSource(rpc::CallPtr call) {
    rpc::serveUnary<tfplugin6::ReadDataSource::Request, tfplugin6::ReadDataSource::Response>(
        std::move(call), [this](ReadCall unary) { startRead(std::move(unary)); });
  }

  // Sets up what the read needs beyond this function's return: the log, the context and the call
  // handle are all shared with callbacks. Once the framework has accepted the read, answering it
  // is endRead's job.
  void startRead(ReadCall unary) {
    const tfplugin6::ReadDataSource::Request& request = unary->request;
    // Shared, not local, because the completion callback logs through it after startRead has
    // returned.
    auto log = std::make_shared<RpcLog>("ReadDataSource", address_);
    log->with(typeField(TypeKind::DataSource), request.type_name());
    log->received();
    logClientCapabilities(*log, request.has_client_capabilities(), request.client_capabilities());
    std::shared_ptr<base::Context> context = server_->newCallContext();
    context->setTracer(log->frameworkTracer());
    // The callback owns a reference to the context, so a cancellation that arrives while the read
    // is finishing still acts on a live object.
    unary->call->onCancel([context] { context->cancel(); });
    // Counted before the read is started, since its callback may run on another thread before
    // readDataSource returns. Counted afterwards, readEnded could come first and take reads_ from
    // 0 to -1.
    readStarted();
    const base::Status started = base::catchAll([&] {
      log->sendingDownstream();
      // The callback keeps copies of `unary` and `log`, which holds the response and the log alive
      // until the read ends. It also uses `this`, which is what the count of reads protects.
      server_->readDataSource(
          context, request.type_name(),
          configDecoder(request.has_config() ? &request.config() : nullptr),
          [this, unary, log](ProviderServer::ReadResult result) { endRead(unary, *log, result); });
    });
    // A read that could not be started is answered and counted out here, otherwise the client
    // would wait for its deadline and the destructor for a read that does not exist.
    if (!started) {
      unary->fail(failedCall(started, *log));
      readEnded();
    }
  }

  // Runs on the thread that finished the read. `log` and `unary` are borrowed from the callback
  // that calls this, so they must not be kept past its return.
  void endRead(const ReadCall& unary, RpcLog& log, const ProviderServer::ReadResult& result) {
    // The records of the read's end go out in one write.
    logging::Batch batch;
    const base::Status done = base::catchAll([&] {
      log.downstreamResponse(result.diagnostics);
      // Without a state the response field stays unset, and the client sees has_state() as false.
      // A config that does not decode ends this way: one diagnostic and no state.
      if (result.state) toProto(*result.state, unary->response.mutable_state());
      toProto(result.diagnostics, unary->response.mutable_diagnostics());
      log.served();
    });
    // Filling the response can throw, so the choice between reply and fail waits until that is
    // finished. Exactly one of them is called.
    if (done) {
      unary->reply();
    } else {
      unary->fail(failedCall(done, log));
    }
    // Comes after the answer, because the destructor may go on as soon as the count reaches zero.
    // No member of the service may be used past this line.
    readEnded();
  }

  // The lock is needed because reads are counted in on the queue thread and counted out on
  // whichever thread ends them.
  void readStarted() {
    std::lock_guard<std::mutex> lock(readsMutex_);
    ++reads_;
  }
  // Notifies while the mutex is still held. If it were released first, the destructor could wake,
  // see zero and destroy readsEnded_ before notify_all had run on it.
  void readEnded() {
    std::lock_guard<std::mutex> lock(readsMutex_);
    --reads_;
    readsEnded_.notify_all();
  }

  // --- functions and identities ------------------------------------------------

  rpc::Status getFunctions(const tfplugin6::GetFunctions::Request&,
                           tfplugin6::GetFunctions::Response&) {
    // The untouched response already says that there are no functions, so only the usual log
    // records remain to be written.
    answered(RpcLog("GetFunctions", address_));
    return rpc::Status();
  }

  rpc::Status getResourceIdentitySchemas(const tfplugin6::GetResourceIdentitySchemas::Request&,
                                         tfplugin6::GetResourceIdentitySchemas::Response&) {
    answered(RpcLog("GetResourceIdentitySchemas", address_));
    return rpc::Status();
  }

  // Reports any name as unknown, in keeping with the empty list from getFunctions. The error goes
  // into the response's own error field and the RPC ends with OK, so the client sees a function
  // error instead of a transport failure. For the name abc the text reads: Function Not Found: No
  // function named "abc" was found in the provider.
  rpc::Status callFunction(const tfplugin6::CallFunction::Request& request,
                           tfplugin6::CallFunction::Response& response) {
    RpcLog log("CallFunction", address_);
    log.received();
    log.sendingDownstream();
    const std::string text = "Function Not Found: No function named " +
                             base::goQuote(request.name()) + " was found in the provider.";
    log.trace("Received downstream response", {{"function_error_exists", true}});
    log.record(logging::Level::Error, "Response contains function error",
               {{"function_error_text", text}});
    // Strings in proto3 messages must be valid UTF-8, so the text is repaired before it is stored.
    response.mutable_error()->set_text(base::repairUtf8(text));
    log.served();
    return rpc::Status();
  }

  // --- resources, ephemeral and list resources, state stores, actions: none --------

  template <class Request, class Response, TypeKind kind,
            const std::string& (Request::*typeName)() const>
  void notFoundCall(rpc::CallPtr call) {
    // One body serves every message pair: `typeName` is the getter of the request field that names
    // the type, and the response only needs a repeated `diagnostics` field. The RPC name for the
    // log is taken from the call, as the template does not know it.
    rpc::serveUnary<Request, Response>(std::move(call), [this](Unary<Request, Response> unary) {
      notFoundDiagnostics(rpcName(unary->call), kind, (unary->request.*typeName)(),
                          unary->response.mutable_diagnostics());
      unary->reply();
    });
  }

  // A server stream that answers with one message.
  template <class Request, class Event,
            rpc::Status (ProviderService::*Fill)(const Request&, Event&)>
  void notFoundEvent(rpc::CallPtr call) {
    // Can go through unary because gRPC frames a single response and a stream of one message the
    // same way.
    unary<Request, Event, Fill>(std::move(call));
  }

  // The event's field is called `diagnostic`, in the singular, but is repeated like the others, so
  // the same helper can fill it.
  rpc::Status listResource(const tfplugin6::ListResource::Request& request,
                           tfplugin6::ListResource::Event& event) {
    notFoundDiagnostics("ListResource", TypeKind::ListResource, request.type_name(),
                        event.mutable_diagnostic());
    return rpc::Status();
  }

  rpc::Status readStateBytes(const tfplugin6::ReadStateBytes::Request& request,
                             tfplugin6::ReadStateBytes::Response& message) {
    notFoundDiagnostics("ReadStateBytes", TypeKind::StateStore, request.type_name(),
                        message.mutable_diagnostics());
    return rpc::Status();
  }

  // The diagnostics sit inside `completed`, which makes the single event also the one that reports
  // the end of the action.
  rpc::Status invokeAction(const tfplugin6::InvokeAction::Request& request,
                           tfplugin6::InvokeAction::Event& event) {
    notFoundDiagnostics("InvokeAction", TypeKind::Action, request.action_type(),
                        event.mutable_completed()->mutable_diagnostics());
    return rpc::Status();
  }

  // Reads the client's chunks to the end, then answers with the "State
  // Store Type Not Found" diagnostic for the type the first chunk names.
  void writeStateBytes(rpc::CallPtr call) {
    using Chunk = tfplugin6::WriteStateBytes::RequestChunk;
    using Response = tfplugin6::WriteStateBytes::Response;
    // Shared by the chunk callback and the final one. The optional separates "no type named yet"
    // from a type that was named with an empty string.
    auto typeName = std::make_shared<std::optional<std::string>>();
    auto log = std::make_shared<RpcLog>("WriteStateBytes", address_);
    log->received();
    rpc::serveClientStream<Chunk, Response>(
        std::move(call),
        [typeName](const Chunk& chunk) {
          // Only the first chunk with metadata counts: if two chunks name "a" and then "b", the
          // answer is about "a". The chunk's other content is not kept.
          if (!*typeName && chunk.has_meta()) *typeName = chunk.meta().type_name();
        },
        [this, typeName, log](Unary<Chunk, Response> unary) {
          // A stream that ends without any metadata is still answered, with an empty type name in
          // the diagnostic.
          const std::string name = typeName->value_or("");
          // Added only now, as the type is not known when the call is received; the "received"
          // record above therefore goes out without it.
          log->with(typeField(TypeKind::StateStore), name);
          log->sendingDownstream();
          const Diagnostics diagnostics = notFound(TypeKind::StateStore, name);
          log->downstreamResponse(diagnostics);
          toProto(diagnostics, unary->response.mutable_diagnostics());
          log->served();
          unary->reply();
        });
  }

  // Returns what follows the last slash: "/tfplugin6.Provider/ReadResource" has it at index 19, so
  // the result starts at 20 and is "ReadResource". Without a slash, rfind gives npos, adding 1
  // wraps to 0, and the whole string is returned.
  static std::string rpcName(const rpc::CallPtr& call) {
    const std::string& path = call->method();
    return path.substr(path.rfind('/') + 1);
  }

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
  static void answered(RpcLog log) {
    log.received();
    log.sendingDownstream();
    log.downstreamResponse(Diagnostics{});
    log.served();
  }

  // Carries a not-found call through all its log steps and appends the diagnostic to `out`, a
  // field of the caller's response. Sending that response is left to the caller.
  void notFoundDiagnostics(const std::string& rpc, TypeKind kind, const std::string& typeName,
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

  // Runs `work` with a fresh call context on the queue thread: for work that
  // only looks at the request and never waits for anything, a hand-off to
  // another thread would cost more than the work. What it throws becomes
  // the INTERNAL status the client sees.
  template <class Work>
  rpc::Status runInline(RpcLog& log, Work work) {
    // Held in a local until `work` is done, so `work` may use the reference it is given but must
    // not keep it.
    std::shared_ptr<base::Context> context = server_->newCallContext();
    // Must be set before `work` runs, or the framework's trace of its first steps would be lost.
    context->setTracer(log.frameworkTracer());
    const base::Status done = base::catchAll([&] {
      log.sendingDownstream();
      work(*context);
      // Logged only when `work` returned normally; after an exception the log gets the failure
      // record from failedCall instead.
      log.served();
    });
    return done ? rpc::Status() : failedCall(done, log);
  }

  // The framework server that handlers on the queue thread and unfinished reads both use.
  std::unique_ptr<ProviderServer> server_;
  // Passed to each RpcLog that is created here.
  std::string address_;

  // Guards reads_ and is the mutex readsEnded_ waits with.
  std::mutex readsMutex_;
  std::condition_variable readsEnded_;
  int reads_ = 0;  // started and not yet answered
};

}  // namespace

std::unique_ptr<rpc::Service> newProviderService(framework::ProviderFactory factory,
                                                 std::string providerAddress) {
  std::unique_ptr<framework::Provider> provider;
  // An empty factory, or one that throws a std::exception, leaves `provider` null. The service is
  // built all the same, around a ProviderServer that was given no provider.
  try {
    if (factory) provider = factory();
  } catch (const std::exception&) {
    provider.reset();
  }
  return std::make_unique<ProviderService>(std::make_unique<ProviderServer>(std::move(provider)),
                                           std::move(providerAddress));
}

}  // namespace zelk::proto6
