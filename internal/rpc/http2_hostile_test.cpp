// The server against a raw HTTP/2 client that does what gRPC clients never
// do: reset floods, windows of zero, frames on closed streams, huge
// headers, unanswered PINGs, thousands of streams at once. After each, the
// server still answers a well-behaved client and every call it started has
// ended.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "health.pb.h"
#include "internal/rpc/server.h"
#include "internal/rpc/testing/raw_h2_client.h"
#include "internal/rpc/unary_call.h"

namespace zelk::rpc {
namespace {

using namespace std::chrono_literals;
using testing::RawH2Client;
using Request = grpc::health::v1::HealthCheckRequest;
using Response = grpc::health::v1::HealthCheckResponse;

constexpr const char* kCheck = "/grpc.health.v1.Health/Check";

// Check answers at once, or for "hold" only when cancelled; "big" answers
// with 1 MiB.
class HoldingService final : public Service {
 public:
  std::atomic<int> held{0};
  std::atomic<int> released{0};

  const char* fullName() const override { return "grpc.health.v1.Health"; }
  bool serve(std::string_view method, CallPtr call) override {
    if (method != "Check") return false;
    serveUnary<Request, Response>(std::move(call), [this](UnaryPtr<Request, Response> unary) {
      if (unary->request.service() == "hold") {
        ++held;
        unary->call->onCancel([this, unary] {
          ++released;
          unary->fail(Status(StatusCode::kCancelled));
        });
        return;
      }
      if (unary->request.service() == "big") {
        unary->response.GetReflection()
            ->MutableUnknownFields(&unary->response)
            ->AddLengthDelimited(99, std::string(1 << 20, 'b'));
      }
      unary->response.set_status(Response::SERVING);
      unary->reply();
    });
    return true;
  }
};

std::string body(const std::string& service) {
  Request request;
  request.set_service(service);
  return RawH2Client::grpcMessage(request.SerializeAsString());
}

class Http2HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelk-h2-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/rpc.sock";
    auto started = Server::start({"unix:" + path_, nullptr, 4 << 20}, {&service_});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A well-behaved client on a connection of its own gets its answer.
  void expectServing() {
    RawH2Client client(path_);
    ASSERT_TRUE(client.connected());
    const std::int32_t id = client.request(kCheck, body("now"));
    ASSERT_TRUE(client.pumpUntil([&] { return client.stream(id).closed; }));
    EXPECT_EQ(client.stream(id).grpcStatus(), 0);
  }

  // Every held call the server started has been cancelled.
  void expectHeldCallsReleased() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (service_.released < service_.held && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(service_.released.load(), service_.held.load());
  }

  HoldingService service_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<Server> server_;
};

TEST_F(Http2HostileTest, AResetFloodEndsItsConnectionAndCancelsEveryCallItStarted) {
  RawH2Client flood(path_);
  ASSERT_TRUE(flood.connected());
  for (int i = 0; i < 20000 && !flood.serverClosed(); ++i) {
    const std::int32_t id = flood.request(kCheck, body("hold"), false);
    // The request goes out before its reset (a stream reset unsent is
    // never sent at all).
    if (id < 0 || !flood.flush()) break;
    flood.reset(id, NGHTTP2_CANCEL);
  }
  // nghttp2's limit on resets ends the connection long before the last.
  EXPECT_TRUE(flood.pumpUntil([&] { return flood.goAwayCode().has_value(); }));
  expectServing();
  expectHeldCallsReleased();
}

TEST_F(Http2HostileTest, AClientThatNeverOpensItsWindowHoldsUpNobody) {
  RawH2Client stuck(path_, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  ASSERT_TRUE(stuck.connected());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(stuck.request(kCheck, body("big")));
  // The answers' headers come; their data cannot.
  ASSERT_TRUE(stuck.pumpUntil([&] { return !stuck.stream(ids.back()).headers.empty(); }));
  EXPECT_TRUE(stuck.stream(ids[0]).data.empty());
  expectServing();
  // Shutdown does not wait for answers that cannot go out.
  server_->shutdown(std::chrono::system_clock::now());
}

TEST_F(Http2HostileTest, FramesOnClosedStreamsAreShrugedOff) {
  RawH2Client client(path_);
  ASSERT_TRUE(client.connected());
  const std::int32_t id = client.request(kCheck, body("now"));
  ASSERT_TRUE(client.pumpUntil([&] { return client.stream(id).closed; }));
  // DATA, WINDOW_UPDATE and RST_STREAM on the finished stream.
  client.sendRaw(RawH2Client::frame(NGHTTP2_DATA, 0, id, body("late")) +
                 RawH2Client::frame(NGHTTP2_WINDOW_UPDATE, 0, id, std::string("\0\0\x10\0", 4)) +
                 RawH2Client::frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4)));
  client.pumpUntil([] { return false; }, 200ms);
  expectServing();
}

TEST_F(Http2HostileTest, HugeHeadersResetTheirStreamOrConnectionOnly) {
  {
    RawH2Client client(path_);
    ASSERT_TRUE(client.connected());
    const std::int32_t id =
        client.request(kCheck, body("now"), true, {{"x-padding", std::string(20000, 'p')}});
    ASSERT_TRUE(
        client.pumpUntil([&] { return client.stream(id).closed || client.serverClosed(); }));
    EXPECT_NE(client.stream(id).grpcStatus(), 0);
  }
  {
    // Far past what a header block may hold: continuation after
    // continuation.
    RawH2Client client(path_);
    ASSERT_TRUE(client.connected());
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 64; ++i)
      many.push_back({"x-h" + std::to_string(i), std::string(8000, 'h')});
    const std::int32_t id = client.request(kCheck, body("now"), true, many);
    client.pumpUntil([&] { return client.stream(id).closed || client.serverClosed(); });
    EXPECT_NE(client.stream(id).grpcStatus(), 0);
  }
  expectServing();
}

TEST_F(Http2HostileTest, APingFloodThatNeverReadsEndsOnlyItsConnection) {
  RawH2Client flood(path_);
  ASSERT_TRUE(flood.connected());
  std::string pings;
  for (int i = 0; i < 20000; ++i) {
    pings += RawH2Client::frame(NGHTTP2_PING, 0, 0, std::string(8, static_cast<char>(i)));
  }
  flood.sendRaw(pings);  // and never reads the acknowledgements
  expectServing();
}

TEST_F(Http2HostileTest, FiveThousandCallsOnOneConnectionEachGetTheirAnswer) {
  RawH2Client client(path_);
  ASSERT_TRUE(client.connected());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(client.request(kCheck, body("now")));
  int answered = 0;
  ASSERT_TRUE(client.pumpUntil(
      [&] {
        answered = 0;
        for (std::int32_t id : ids) answered += client.stream(id).closed ? 1 : 0;
        return answered == static_cast<int>(ids.size());
      },
      60s));
  for (std::int32_t id : ids) EXPECT_EQ(client.stream(id).grpcStatus(), 0) << id;
}

TEST_F(Http2HostileTest, MalformedRequestsGetTheirStatus) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> extra;
    std::optional<int> grpcStatus;
    std::string httpStatus;
  };
  const Case cases[] = {
      {"unknown path", "/no.Such/Thing", body("now"), {}, 12, "200"},
      {"body that does not parse", kCheck, RawH2Client::grpcMessage("\xff\xff\xff"), {}, 13, "200"},
      {"truncated message", kCheck, body("now").substr(0, 6), {}, 13, "200"},
      {"gzip", kCheck, body("now"), {{"grpc-encoding", "gzip"}}, 12, "200"},
      {"compressed flag", kCheck, "\x01" + body("now").substr(1), {}, 13, "200"},
      {"oversize", kCheck, std::string("\0\x7f\xff\xff\xff", 5), {}, 8, "200"},
  };
  RawH2Client client(path_);
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    const std::int32_t id = client.request(c.path, c.body, true, c.extra);
    ASSERT_TRUE(client.pumpUntil([&] { return client.stream(id).closed; })) << c.name;
    EXPECT_EQ(client.stream(id).headers[":status"], c.httpStatus) << c.name;
    EXPECT_EQ(client.stream(id).grpcStatus(), c.grpcStatus) << c.name;
  }
  // Not a path at all: HTTP/2 refuses the stream before gRPC sees it.
  const std::int32_t id = client.request("nonsense", body("now"));
  ASSERT_TRUE(client.pumpUntil([&] { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).errorCode, std::uint32_t{NGHTTP2_PROTOCOL_ERROR});
  expectServing();
}

TEST_F(Http2HostileTest, ConnectionsThatComeAndGoMidCallLeaveNoCallBehind) {
  for (int i = 0; i < 200; ++i) {
    RawH2Client client(path_);
    ASSERT_TRUE(client.connected());
    if (i % 3 == 0) continue;  // gone after the preface
    client.request(kCheck, body("hold"), i % 3 == 1);
    client.flush();
  }
  expectServing();
  expectHeldCallsReleased();
}

// A plugin whose client is gone before the handshake shuts its server down
// right after starting it, often before the loop thread has run at all: the
// shutdown must still wait for that thread (a joinable thread destroyed with
// the server ends the process).
TEST(ServerShutdownTest, RightAfterStartJoinsTheLoopThread) {
  char pattern[] = "/tmp/zelk-h2-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  HoldingService service;
  for (int i = 0; i < 200; ++i) {
    const std::string path = dir + "/rpc" + std::to_string(i) + ".sock";
    auto started = Server::start({"unix:" + path, nullptr, 4 << 20}, {&service});
    ASSERT_TRUE(started) << started.error();
    (*started)->shutdown(std::chrono::system_clock::now());
    started->reset();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::rpc
