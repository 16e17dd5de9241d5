// The server over a real Unix socket, with a small service defined here on
// the health messages.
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

#include <grpcpp/generic/generic_stub.h>

#include "health.grpc.pb.h"
#include "internal/rpc/unary_call.h"

namespace zelk::rpc {
namespace {

using namespace std::chrono_literals;
using Request = grpc::health::v1::HealthCheckRequest;
using Response = grpc::health::v1::HealthCheckResponse;

// Check answers by the service name it is asked about:
//   "now"     at once, on the queue thread;
//   "later"   from another thread, 100 ms on;
//   "hold"    never, until the call is cancelled (then the probe counts it);
//   "throw"   the handler throws.
class TestService final : public Service {
 public:
  std::atomic<int> cancelled{0};

  const char* fullName() const override { return "grpc.health.v1.Health"; }
  bool serve(std::string_view method, CallPtr call) override {
    if (method != "Check") return false;
    serveUnary<Request, Response>(std::move(call), [this](UnaryPtr<Request, Response> unary) {
      const std::string& how = unary->request.service();
      if (how == "throw") throw std::runtime_error("handler failed");
      if (how == "hold") {
        unary->call->onCancel([this, unary] {
          ++cancelled;
          unary->fail(Status(StatusCode::kCancelled));
        });
        return;
      }
      unary->response.set_status(Response::SERVING);
      if (how == "later") {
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
};

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-rpc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string address = "unix:" + dir_ + "/rpc.sock";
    auto started = Server::start({address, grpc::InsecureServerCredentials()}, {&service_});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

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
    calls.push_back(std::async(std::launch::async, [this, i] {
      Response response;
      return check(i % 2 == 0 ? "now" : "later", &response).ok() &&
             response.status() == Response::SERVING;
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
}

TEST_F(RpcServerTest, UnknownMethodsAreUnimplemented) {
  grpc::GenericStub stub(channel_);
  for (const char* path : {"/grpc.health.v1.Health/Nope", "/no.Such/Check", "nonsense"}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status s) { done.set_value(s); });
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

TEST_F(RpcServerTest, AHandlerThatThrowsEndsItsCallWithInternalAndServingGoesOn) {
  EXPECT_EQ(check("throw").error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(check("now").ok());
}

TEST_F(RpcServerTest, TheClientsCancellationReachesTheHandler) {
  grpc::ClientContext context;
  auto call = std::async(std::launch::async, [&] { return check("hold", nullptr, &context); });
  std::this_thread::sleep_for(200ms);
  context.TryCancel();
  EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  for (int i = 0; i < 100 && service_.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.cancelled, 1);
}

TEST_F(RpcServerTest, ShutdownCancelsCallsInFlightAndReturns) {
  auto call = std::async(std::launch::async, [&] { return check("hold"); });
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(5ms);
  server_->shutdown(std::chrono::system_clock::now());
  server_->shutdown(std::chrono::system_clock::now());  // once is enough; again does nothing
  EXPECT_FALSE(call.get().ok());
  server_.reset();  // the queue thread has handled every event
  EXPECT_EQ(service_.cancelled, 1);
}

}  // namespace
}  // namespace zelk::rpc
