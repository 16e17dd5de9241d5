/*
 * Drives a provider's gRPC service through a stub, one blocking call after another, and records
 * for each call its RPC name, its status and the diagnostic summaries it brought back. Small
 * helpers run the unary and server-streaming shapes, while the one client-streaming call is
 * written out in place. Each call gets a fresh context with its own deadline, and a failed call is
 * recorded like a successful one, so the run goes on to the next. A separate lookup gives the
 * summary that belongs to an RPC when the type or function named in the request does not exist,
 * keyed by the same RPC names the outcomes carry.
 */
#include "internal/proto6/testing/every_rpc.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace zelk::proto6::testing {

namespace {

using Diagnostics = google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>;

// A ClientContext serves a single RPC and can be neither copied nor moved, hence a new heap object
// per call. The deadline is an absolute time fixed here, so the 20 seconds cover the whole call,
// including the reading of a long stream; a server that never answers ends the call with a non-OK
// status instead of blocking the run.
std::unique_ptr<grpc::ClientContext> newContext() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return context;
}

// Keeps the order of the diagnostics but drops severity and detail, so a warning and an error with
// the same summary look alike to the caller.
std::vector<std::string> summaries(const Diagnostics& diagnostics) {
  std::vector<std::string> out;
  for (const auto& d : diagnostics) out.push_back(d.summary());
  return out;
}

// One unary call; `diagnostics` picks the diagnostics out of the response.
template <class Request, class Response, class Call>
RpcOutcome unary(const std::string& rpc, const Request& request, Call call,
                 std::function<std::vector<std::string>(const Response&)> pick) {
  Response response;
  auto context = newContext();
  RpcOutcome outcome{rpc, call(context.get(), request, &response), {}};
  // After a failed call the response holds nothing to rely on, so the summaries stay empty. An
  // empty list therefore means either no diagnostics or a failed call, and only the status tells
  // which.
  if (outcome.status.ok()) outcome.summaries = pick(response);
  return outcome;
}

// One server-streaming call; collects the diagnostics of every message.
template <class Message, class Request, class Start>
RpcOutcome serverStream(const std::string& rpc, const Request& request, Start start,
                        std::function<std::vector<std::string>(const Message&)> pick) {
  // Declared before the reader so that it is destroyed after it: the stream uses the context until
  // it is finished.
  auto context = newContext();
  auto reader = start(context.get(), request);
  RpcOutcome outcome{rpc, grpc::Status::OK, {}};
  Message message;
  // Read returns false both at the normal end of the stream and when the call breaks off, so the
  // loop alone can't tell success from failure. Summaries gathered before a break are kept, unlike
  // in the unary case.
  while (reader->Read(&message)) {
    for (std::string& s : pick(message)) outcome.summaries.push_back(std::move(s));
  }
  // Comes after the loop has drained the stream; only here does the real status replace the OK put
  // in as a placeholder.
  outcome.status = reader->Finish();
  return outcome;
}

}  // namespace

std::vector<RpcOutcome> callEveryRpc(tfplugin6::Provider::Stub& stub, const std::string& typeName) {
  using namespace tfplugin6;
  std::vector<RpcOutcome> out;
  // Generic, so one lambda fits each response type whose field is called diagnostics; responses
  // shaped differently pass their own lambda below.
  auto diags = [](const auto& response) { return summaries(response.diagnostics()); };

// One name has to serve as the message scope, the stub method and the recorded text:
// ZELK_UNARY(ReadResource, ...) builds a ReadResource::Request, calls stub.ReadResource and
// records "ReadResource". The setup statement runs in the same block and can use the local
// variable request; left empty, the request goes out with default values. RPCs that break this
// naming pattern, or report errors in another form, are written out by hand.
#define ZELK_UNARY(Rpc, setup)                                                 \
  {                                                                            \
    Rpc::Request request;                                                      \
    setup;                                                                     \
    out.push_back(unary<Rpc::Request, Rpc::Response>(                          \
        #Rpc, request,                                                         \
        [&](grpc::ClientContext* c, const Rpc::Request& r, Rpc::Response* p) { \
          return stub.Rpc(c, r, p);                                            \
        },                                                                     \
        diags));                                                               \
  }

  {
    // Written out because these message types are flat names, not a Request and Response nested
    // under the RPC's name.
    GetMetadataRequest request;
    out.push_back(unary<GetMetadataRequest, GetMetadataResponse>(
        "GetMetadata", request,
        [&](grpc::ClientContext* c, const GetMetadataRequest& r, GetMetadataResponse* p) {
          return stub.GetMetadata(c, r, p);
        },
        diags));
  }
  ZELK_UNARY(GetProviderSchema, )
  ZELK_UNARY(ValidateProviderConfig, )
  ZELK_UNARY(ValidateResourceConfig, request.set_type_name(typeName))
  ZELK_UNARY(ValidateDataResourceConfig, request.set_type_name(typeName))
  ZELK_UNARY(UpgradeResourceState, request.set_type_name(typeName))
  ZELK_UNARY(GetResourceIdentitySchemas, )
  ZELK_UNARY(UpgradeResourceIdentity, request.set_type_name(typeName))
  ZELK_UNARY(ConfigureProvider, )
  ZELK_UNARY(ReadResource, request.set_type_name(typeName))
  ZELK_UNARY(PlanResourceChange, request.set_type_name(typeName))
  ZELK_UNARY(ApplyResourceChange, request.set_type_name(typeName))
  ZELK_UNARY(ImportResourceState, request.set_type_name(typeName))
  ZELK_UNARY(MoveResourceState, request.set_target_type_name(typeName))
  ZELK_UNARY(ReadDataSource, request.set_type_name(typeName))
  ZELK_UNARY(GenerateResourceConfig, request.set_type_name(typeName))
  ZELK_UNARY(ValidateEphemeralResourceConfig, request.set_type_name(typeName))
  ZELK_UNARY(OpenEphemeralResource, request.set_type_name(typeName))
  ZELK_UNARY(RenewEphemeralResource, request.set_type_name(typeName))
  ZELK_UNARY(CloseEphemeralResource, request.set_type_name(typeName))
  out.push_back(serverStream<ListResource::Event>(
      "ListResource",
      [&] {
        ListResource::Request r;
        r.set_type_name(typeName);
        return r;
      }(),
      [&](grpc::ClientContext* c, const ListResource::Request& r) {
        return stub.ListResource(c, r);
      },
      [](const ListResource::Event& e) { return summaries(e.diagnostic()); }));
  ZELK_UNARY(ValidateListResourceConfig, request.set_type_name(typeName))
  ZELK_UNARY(GetFunctions, ) {
    CallFunction::Request request;
    request.set_name(typeName);
    out.push_back(unary<CallFunction::Request, CallFunction::Response>(
        "CallFunction", request,
        [&](grpc::ClientContext* c, const CallFunction::Request& r, CallFunction::Response* p) {
          return stub.CallFunction(c, r, p);
        },
        [](const CallFunction::Response& p) {
          // The response carries at most one error with a text instead of a diagnostics list, so
          // that text becomes the single summary.
          return p.has_error() ? std::vector<std::string>{p.error().text()}
                               : std::vector<std::string>{};
        }));
  }
  {
    // The messages are scoped under ValidateStateStore but the method is ValidateStateStoreConfig,
    // so the macro's single name can't cover both. The recorded name is the method's, which is
    // also the key used in notOfferedSummary.
    ValidateStateStore::Request request;
    request.set_type_name(typeName);
    out.push_back(unary<ValidateStateStore::Request, ValidateStateStore::Response>(
        "ValidateStateStoreConfig", request,
        [&](grpc::ClientContext* c, const ValidateStateStore::Request& r,
            ValidateStateStore::Response* p) { return stub.ValidateStateStoreConfig(c, r, p); },
        diags));
  }
  ZELK_UNARY(ConfigureStateStore, request.set_type_name(typeName))
  out.push_back(serverStream<ReadStateBytes::Response>(
      "ReadStateBytes",
      [&] {
        ReadStateBytes::Request r;
        r.set_type_name(typeName);
        return r;
      }(),
      [&](grpc::ClientContext* c, const ReadStateBytes::Request& r) {
        return stub.ReadStateBytes(c, r);
      },
      [](const ReadStateBytes::Response& m) { return summaries(m.diagnostics()); }));
  {
    // Context and response are declared ahead of the writer because both must outlive it; the
    // response is filled in by the time Finish returns.
    auto context = newContext();
    WriteStateBytes::Response response;
    auto writer = stub.WriteStateBytes(context.get(), &response);
    WriteStateBytes::RequestChunk chunk;
    chunk.mutable_meta()->set_type_name(typeName);
    chunk.set_bytes("{}");
    writer->Write(chunk);
    // Only the first chunk names the type. The second repeats the same two bytes without meta, so
    // the server sees a stream of more than one message.
    chunk.clear_meta();
    writer->Write(chunk);
    // Tells the server that no more chunks follow. Without it, a server reading to the end of the
    // stream would wait until the deadline, and Finish with it.
    writer->WritesDone();
    RpcOutcome outcome{"WriteStateBytes", writer->Finish(), {}};
    if (outcome.status.ok()) outcome.summaries = summaries(response.diagnostics());
    out.push_back(std::move(outcome));
  }
  ZELK_UNARY(LockState, request.set_type_name(typeName))
  ZELK_UNARY(UnlockState, request.set_type_name(typeName))
  ZELK_UNARY(GetStates, request.set_type_name(typeName))
  ZELK_UNARY(DeleteState, request.set_type_name(typeName))
  ZELK_UNARY(PlanAction, request.set_action_type(typeName))
  out.push_back(serverStream<InvokeAction::Event>(
      "InvokeAction",
      [&] {
        InvokeAction::Request r;
        r.set_action_type(typeName);
        return r;
      }(),
      [&](grpc::ClientContext* c, const InvokeAction::Request& r) {
        return stub.InvokeAction(c, r);
      },
      [](const InvokeAction::Event& e) { return summaries(e.completed().diagnostics()); }));
  ZELK_UNARY(ValidateActionConfig, request.set_type_name(typeName)) {
    // Sent last, once the calls above have ended, so stopping the provider can't disturb them. Its
    // response has a plain error string, and an empty one counts as no summary.
    StopProvider::Request request;
    out.push_back(unary<StopProvider::Request, StopProvider::Response>(
        "StopProvider", request,
        [&](grpc::ClientContext* c, const StopProvider::Request& r, StopProvider::Response* p) {
          return stub.StopProvider(c, r, p);
        },
        [](const StopProvider::Response& p) {
          return p.error().empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{p.error()};
        }));
  }
#undef ZELK_UNARY
  return out;
}

// Keys must match the RPC names recorded by callEveryRpc exactly; an RPC that names no type, such
// as GetMetadata or StopProvider, has no entry.
std::string notOfferedSummary(const std::string& rpc, const std::string& typeName) {
  static const std::map<std::string, std::string> summaries = {
      {"ValidateResourceConfig", "Resource Type Not Found"},
      {"UpgradeResourceState", "Resource Type Not Found"},
      {"UpgradeResourceIdentity", "Resource Type Not Found"},
      {"ReadResource", "Resource Type Not Found"},
      {"PlanResourceChange", "Resource Type Not Found"},
      {"ApplyResourceChange", "Resource Type Not Found"},
      {"ImportResourceState", "Resource Type Not Found"},
      {"MoveResourceState", "Resource Type Not Found"},
      {"GenerateResourceConfig", "Resource Type Not Found"},
      {"ValidateDataResourceConfig", "Data Source Type Not Found"},
      {"ReadDataSource", "Data Source Type Not Found"},
      {"ValidateEphemeralResourceConfig", "Ephemeral Resource Type Not Found"},
      {"OpenEphemeralResource", "Ephemeral Resource Type Not Found"},
      {"RenewEphemeralResource", "Ephemeral Resource Type Not Found"},
      {"CloseEphemeralResource", "Ephemeral Resource Type Not Found"},
      {"ListResource", "List Resource Type Not Found"},
      {"ValidateListResourceConfig", "List Resource Type Not Found"},
      {"ValidateStateStoreConfig", "State Store Type Not Found"},
      {"ConfigureStateStore", "State Store Type Not Found"},
      {"ReadStateBytes", "State Store Type Not Found"},
      {"WriteStateBytes", "State Store Type Not Found"},
      {"LockState", "State Store Type Not Found"},
      {"UnlockState", "State Store Type Not Found"},
      {"GetStates", "State Store Type Not Found"},
      {"DeleteState", "State Store Type Not Found"},
      {"PlanAction", "Action Type Not Found"},
      {"InvokeAction", "Action Type Not Found"},
      {"ValidateActionConfig", "Action Type Not Found"},
  };
  // Handled apart from the table because the text contains the requested name: for "foo" it reads
  // Function Not Found: No function named "foo" was found in the provider.
  if (rpc == "CallFunction") {
    return "Function Not Found: No function named \"" + typeName + "\" was found in the provider.";
  }
  auto it = summaries.find(rpc);
  return it == summaries.end() ? "" : it->second;
}

}  // namespace zelk::proto6::testing
