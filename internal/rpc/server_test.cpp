// The server over a real Unix socket, spoken to by gRPC's own C++ client
// (plain HTTP/2, and mutual TLS), with a small service defined here on the
// health messages.
#include "internal/rpc/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "health.grpc.pb.h"
#include "internal/rpc/testing/test_tls.h"
#include "internal/rpc/unary_call.h"
#include "reflection.grpc.pb.h"

namespace zelk::rpc {
namespace {

using namespace std::chrono_literals;
using Request = grpc::health::v1::HealthCheckRequest;
using Response = grpc::health::v1::HealthCheckResponse;

// Check answers by the service name it is asked about:
//   "now"     at once, on the loop thread;
//   "later"   from another thread, 100 ms on;
//   "hold"    never, until the call is cancelled (then the probe counts it);
//   "throw"   the handler throws;
//   "huge"    with 2 MiB more than the message limit lets out.
// Watch streams three answers from another thread, then ends with OK.
class TestService final : public Service {
 public:
  // Counted in the cancel callback on the server's thread and read by the test's, hence atomic.
  std::atomic<int> cancelled{0};

  const char* fullName() const override { return "grpc.health.v1.Health"; }
  bool serve(std::string_view method, CallPtr call) override {
    if (method == "Watch") {
      // Watch also takes a single request, so serveUnary can read it; the answers then go out
      // through unary->call instead of reply().
      serveUnary<Request, Response>(std::move(call), [](UnaryPtr<Request, Response> unary) {
        std::thread([unary] { streamAnswers(unary, 3); }).detach();
      });
      return true;
    }
    if (method != "Check") return false;
    serveUnary<Request, Response>(std::move(call), [this](UnaryPtr<Request, Response> unary) {
      // Refers into the request that `unary` owns, so it is good only while `unary` is held.
      const std::string& how = unary->request.service();
      if (how == "throw") throw std::runtime_error("handler failed");
      if (how == "hold") {
        // The callback's copy of `unary` keeps the held call's request and response alive after
        // the handler returns.
        unary->call->onCancel([this, unary] {
          ++cancelled;
          unary->fail(Status(StatusCode::kCancelled));
        });
        return;
      }
      unary->response.set_status(Response::SERVING);
      if (how == "huge") {
        // The response message has only its status to fill, so the bulk goes into an unknown
        // field, which protobuf serializes with the rest. 2 << 20 is 2097152 bytes, twice
        // kMaxMessage.
        unary->response.GetReflection()
            ->MutableUnknownFields(&unary->response)
            ->AddLengthDelimited(99, std::string(2 << 20, 'x'));
      }
      if (how == "later") {
        // Handlers run on the loop thread, where this sleep would stall every other call.
        std::thread([unary] {
          std::this_thread::sleep_for(100ms);
          unary->reply();
        }).detach();
        return;
      }
      unary->reply();
    });
    return true;
  }

  // Writes `left` answers one after the other, then finishes.
  static void streamAnswers(const UnaryPtr<Request, Response>& unary, int left) {
    if (left == 0) {
      unary->call->finish(Status());
      return;
    }
    // Counting down from 3, the odd values 3 and 1 give NOT_SERVING and 2 gives SERVING; at 0 the
    // stream is finished.
    unary->response.set_status(left % 2 == 0 ? Response::SERVING : Response::NOT_SERVING);
    // The next answer starts from this continuation because only one write may be pending at a
    // time.
    unary->call->write(unary->response, [unary, left](bool ok) {
      if (ok) streamAnswers(unary, left - 1);
    });
  }
};

// 1 MiB, below the 4 MiB a gRPC client accepts by default, so the 2 MiB "huge" answer can only be
// refused on the server's side.
constexpr std::size_t kMaxMessage = 1 << 20;

// Gives each test a new plain HTTP/2 server on a socket in its own temporary directory, and a
// client channel to it.
class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zelk-rpc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string address = "unix:" + dir_ + "/rpc.sock";
    auto started = Server::start({address, nullptr, kMaxMessage}, {&service_});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // The server goes first: it may still use the socket and call into service_ until its thread
    // has been joined.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Makes one blocking Check call. A caller that wants to cancel or compress passes its own
  // context, but its deadline is overwritten here with 10 s, which keeps a stuck server from
  // hanging the test.
  grpc::Status check(const std::string& how, Response* response = nullptr,
                     grpc::ClientContext* context = nullptr) {
    grpc::ClientContext own;
    if (context == nullptr) context = &own;
    context->set_deadline(std::chrono::system_clock::now() + 10s);
    Request request;
    request.set_service(how);
    Response ignored;
    return grpc::health::v1::Health::NewStub(channel_)->Check(
        context, request, response != nullptr ? response : &ignored);
  }

  // Declared before server_, so it is also destroyed after it; the server holds a bare pointer to
  // it.
  TestService service_;
  std::string dir_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RpcServerTest, AnswersOnTheQueueThreadAndFromAnother) {
  for (const char* how : {"now", "later"}) {
    Response response;
    grpc::Status status = check(how, &response);
    EXPECT_TRUE(status.ok()) << how << ": " << status.error_message();
    EXPECT_EQ(response.status(), Response::SERVING) << how;
  }
}

TEST_F(RpcServerTest, ManyCallsAtOnceEachGetTheirAnswer) {
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 40; ++i) {
    // Twenty calls are answered on the loop thread and twenty from other threads 100 ms later, so
    // answers on the shared channel need not come back in the order of the requests.
    calls.push_back(std::async(std::launch::async, [this, i] {
      Response response;
      return check(i % 2 == 0 ? "now" : "later", &response).ok() &&
             response.status() == Response::SERVING;
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
}

TEST_F(RpcServerTest, UnknownMethodsAreUnimplemented) {
  // The generated stub offers only methods that exist; the generic one takes any path.
  grpc::GenericStub stub(channel_);
  // The first path finds its service, whose serve() returns false; the second matches no service
  // name. Both ways through dispatch() must end in the same status.
  for (const char* path : {"/grpc.health.v1.Health/Nope", "/no.Such/Check"}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    // The call is asynchronous, so the context and both buffers must stay alive until the
    // callback; waiting on the promise below ensures that.
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status s) { done.set_value(s); });
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

TEST_F(RpcServerTest, AHandlerThatThrowsEndsItsCallWithInternalAndServingGoesOn) {
  EXPECT_EQ(check("throw").error_code(), grpc::StatusCode::INTERNAL);
  // The same server must still answer, which shows that the exception did not take the loop thread
  // down.
  EXPECT_TRUE(check("now").ok());
}

TEST_F(RpcServerTest, TheClientsCancellationReachesTheHandler) {
  grpc::ClientContext context;
  auto call = std::async(std::launch::async, [&] { return check("hold", nullptr, &context); });
  // Time for the call to reach the handler and register its callback; cancelled sooner, it might
  // never be held and nothing would be counted.
  std::this_thread::sleep_for(200ms);
  context.TryCancel();
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  // The client reports CANCELLED without waiting for the server, so the count may lag behind; this
  // polls for up to 100 x 10 ms, or 1 s.
  for (int i = 0; i < 100 && service_.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.cancelled, 1);
}

TEST_F(RpcServerTest, ShutdownCancelsCallsInFlightAndReturns) {
  auto call = std::async(std::launch::async, [&] { return check("hold"); });
  // Waits 500 ms in all, so that the call is being held when the shutdown begins.
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(5ms);
  // A deadline of now leaves no grace period: the first goAway() already cancels the held call.
  server_->shutdown(std::chrono::system_clock::now());
  server_->shutdown(std::chrono::system_clock::now());  // once is enough; again does nothing
  EXPECT_FALSE(call.get().ok());
  server_.reset();  // the queue thread has handled every event
  EXPECT_EQ(service_.cancelled, 1);
}

TEST_F(RpcServerTest, MessagesOverTheLimitEitherWayAreResourceExhausted) {
  // The text alone is one byte over the limit, before its field tag and length are added. The
  // accepted request at the end stays 16 bytes under, which leaves room for those: one byte of tag
  // and three of length.
  EXPECT_EQ(check(std::string(kMaxMessage + 1, 'x')).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Here the request is tiny and the answer is too large, so this covers the outgoing side.
  EXPECT_EQ(check("huge").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Just under the limit is fine, and the server still serves.
  EXPECT_TRUE(check(std::string(kMaxMessage - 16, 'x')).ok());
}

TEST_F(RpcServerTest, ACompressedRequestIsUnimplemented) {
  grpc::ClientContext context;
  // The payload is 4096 equal bytes because gRPC sends a message uncompressed when compressing
  // would not make it smaller.
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  EXPECT_EQ(check(std::string(4096, 'x'), nullptr, &context).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(check("now").ok());
}

TEST_F(RpcServerTest, TheDeadlineEndsAHeldCallAndCancelsIt) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 200ms);
  Request request;
  request.set_service("hold");
  Response response;
  // Calls the stub directly, since check() would replace the 200 ms deadline with its own.
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel_)->Check(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client gives up by its own clock, so the server may learn of it later; the wait allows up
  // to 10 s.
  for (int i = 0; i < 1000 && service_.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.cancelled, 1);
}

TEST_F(RpcServerTest, AServerStreamCarriesEveryMessageThenTheStatus) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  auto reader = grpc::health::v1::Health::NewStub(channel_)->Watch(&context, Request());
  std::vector<Response::ServingStatus> seen;
  Response response;
  while (reader->Read(&response)) seen.push_back(response.status());
  // Read() returns false for a failed stream as well as a finished one; only the final status
  // tells them apart.
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(seen, (std::vector<Response::ServingStatus>{Response::NOT_SERVING, Response::SERVING,
                                                        Response::NOT_SERVING}));
}

TEST_F(RpcServerTest, ReflectionAnswersEachRequestOnOneBidirectionalStream) {
  namespace reflection = grpc::reflection::v1alpha;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = reflection::ServerReflection::NewStub(channel_)->ServerReflectionInfo(&context);
  // The second round on the same stream shows that the session reads again after a write and that
  // no names are left over from the first answer.
  for (int round = 0; round < 2; ++round) {
    reflection::ServerReflectionRequest request;
    // Setting the field is what selects the list request; the server does no more with its text
    // than echo it.
    request.set_list_services("");
    ASSERT_TRUE(stream->Write(request));
    reflection::ServerReflectionResponse response;
    ASSERT_TRUE(stream->Read(&response));
    std::vector<std::string> names;
    for (const auto& service : response.list_services_response().service()) {
      names.push_back(service.name());
    }
    // The registered service comes first, then reflection, which adds itself last.
    EXPECT_EQ(names, (std::vector<std::string>{"grpc.health.v1.Health",
                                               "grpc.reflection.v1alpha.ServerReflection"}));
  }
  // The half-close makes the session's pending read complete with false, and it then finishes the
  // call with OK.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// Mutual TLS as the plugin serves it: our certificate, client certificates
// required and checked against the one trusted.
class RpcTlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-rpc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    address_ = "unix:" + dir_ + "/rpc.sock";
    auto tls = TlsContext::create({server_.certPem, server_.keyPem, client_.certPem});
    ASSERT_TRUE(tls) << tls.error();
    // No message limit is given, so the default of 4 MiB applies.
    auto started = Server::start({address_, *tls}, {&service_});
    ASSERT_TRUE(started) << started.error();
    rpcServer_ = std::move(*started);
  }
  void TearDown() override {
    rpcServer_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Makes one "now" call over a new channel, presenting the given certificate; with null the
  // client offers none.
  grpc::Status checkAs(const testing::TestCertificate* client) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = server_.certPem;
    if (client != nullptr) {
      tls.pem_private_key = client->keyPem;
      tls.pem_cert_chain = client->certPem;
    }
    grpc::ChannelArguments args;
    // The target is a socket path, which is no host name to check a certificate against, so the
    // client checks for "localhost" instead.
    args.SetSslTargetNameOverride("localhost");
    // Keeps the channel out of gRPC's shared subchannel pool, so that each check makes its own
    // handshake and none rides on an earlier connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(address_, grpc::SslCredentials(tls), args);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    Request request;
    request.set_service("now");
    Response response;
    return grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  }

  // Server and client keys use different curves, so the handshakes cover both P-256 and P-521.
  testing::TestCertificate server_ = testing::makeTestCertificate(testing::TestCurve::kP256);
  testing::TestCertificate client_ = testing::makeTestCertificate(testing::TestCurve::kP521);
  TestService service_;
  std::string dir_;
  std::string address_;
  std::unique_ptr<Server> rpcServer_;
};

TEST_F(RpcTlsServerTest, OnlyTheTrustedClientCertificateGetsIn) {
  EXPECT_TRUE(checkAs(&client_).ok());
  // Made the same way as the trusted certificate, on the same curve, so only its identity can be
  // the reason for the refusal.
  const testing::TestCertificate stranger = testing::makeTestCertificate(testing::TestCurve::kP521);
  // The connection is refused before any call is served, so the client sees UNAVAILABLE and not a
  // status from a handler.
  EXPECT_EQ(checkAs(&stranger).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(checkAs(nullptr).error_code(), grpc::StatusCode::UNAVAILABLE);
  // The refusals cost the trusted client nothing.
  EXPECT_TRUE(checkAs(&client_).ok());
}

}  // namespace
}  // namespace zelk::rpc
