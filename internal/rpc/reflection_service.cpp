/*
 * Serves reflection streams from the descriptors compiled into the program. Each call gets a
 * Session, which reads a request, has answer() fill the response, writes it and only then reads
 * again, so one request and one response object are enough for a stream. Pending continuations
 * keep the Session alive, but it refers to the names held by ReflectionService, which must outlive
 * it.
 */
#include "internal/rpc/reflection_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <utility>

#include "reflection.pb.h"

namespace zelk::rpc {
namespace {

namespace pb = google::protobuf;
namespace reflection = grpc::reflection::v1alpha;

// `file` and every file it imports, each once.
void addFileWithImports(const pb::FileDescriptor* file, std::set<std::string>& sent,
                        reflection::FileDescriptorResponse* out) {
  // Marked as sent before its imports are visited, so a file reached by two paths goes out once:
  // if a imports b and c, and both import d, the order is a, b, d, c.
  if (file == nullptr || !sent.insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(out->add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) {
    addFileWithImports(file->dependency(i), sent, out);
  }
}

void answer(const std::vector<std::string>& services,
            const reflection::ServerReflectionRequest& request,
            reflection::ServerReflectionResponse& response) {
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::FileDescriptor* file = nullptr;
  // Both lookups set this before they break to the shared check below; the other cases return on
  // their own.
  const char* notFound = nullptr;
  switch (request.message_request_case()) {
    case reflection::ServerReflectionRequest::kListServices:
      for (const std::string& name : services) {
        response.mutable_list_services_response()->add_service()->set_name(name);
      }
      return;
    case reflection::ServerReflectionRequest::kFileByFilename:
      file = pool->FindFileByName(request.file_by_filename());
      notFound = "File not found.";
      break;
    case reflection::ServerReflectionRequest::kFileContainingSymbol:
      file = pool->FindFileContainingSymbol(request.file_containing_symbol());
      notFound = "Symbol not found.";
      break;
    // The error travels inside a normal response, so the stream stays open for the next request.
    default: {
      auto* error = response.mutable_error_response();
      error->set_error_code(static_cast<int>(StatusCode::kUnimplemented));
      error->set_error_message("not supported by this server");
      return;
    }
  }
  if (file == nullptr) {
    auto* error = response.mutable_error_response();
    error->set_error_code(static_cast<int>(StatusCode::kNotFound));
    error->set_error_message(notFound);
    return;
  }
  std::set<std::string> sent;
  addFileWithImports(file, sent, response.mutable_file_descriptor_response());
}

// One reflection stream: each request read gets its answer, until the
// client half-closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const std::vector<std::string>& services, CallPtr call)
      : services_(services), call_(std::move(call)) {}

  void readNext() {
    // shared_from_this() needs a shared_ptr to own the Session already, which is why serve()
    // creates it with make_shared.
    call_->read(&request_, [self = shared_from_this()](bool ok) {
      // The client's half-close, an unparsable message and a lost call all arrive here as false,
      // and all are finished with the default status.
      if (!ok) {
        self->call_->finish(Status());
        return;
      }
      // The response is reused; without this a second list request would be answered with every
      // name twice.
      self->response_.Clear();
      answer(self->services_, self->request_, self->response_);
      self->call_->write(self->response_, [self](bool written) {
        if (written) {
          self->readNext();
        } else {
          self->call_->finish(Status());
        }
      });
    });
  }

 private:
  const std::vector<std::string>& services_;
  CallPtr call_;
  reflection::ServerReflectionRequest request_;
  reflection::ServerReflectionResponse response_;
};

class ReflectionService final : public Service {
 public:
  explicit ReflectionService(std::vector<std::string> names) : names_(std::move(names)) {
    // Added last, so the service lists itself after the names it was given.
    names_.emplace_back(fullName());
  }
  const char* fullName() const override { return "grpc.reflection.v1alpha.ServerReflection"; }
  bool serve(std::string_view method, CallPtr call) override {
    if (method != "ServerReflectionInfo") return false;
    std::make_shared<Session>(names_, std::move(call))->readNext();
    return true;
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<Service> newReflectionService(std::vector<std::string> serviceNames) {
  return std::make_unique<ReflectionService>(std::move(serviceNames));
}

}  // namespace zelk::rpc
