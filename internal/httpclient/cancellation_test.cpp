// Cancelling the request's context ends the exchange promptly at every
// stage, against real loopback servers stalled at that stage.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/delivery.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {
// What an exchange ends with: the response, or the error text.
using Outcome = base::Result<Response>;

using base::Context;
using testing::BlockedListener;
using testing::Fault;
using testing::isolated;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// The latency leaves out the time the exchange took to reach its stage.
struct Cancelled {
  Outcome result;
  Clock::duration latency;  // from cancel() to send() returning
};

// Sends `url`, waits for `reached` to say the exchange is at its stage,
// then cancels.
Cancelled sendAndCancel(Client& client, const std::string& url,
                        const std::function<bool()>& reached) {
  auto ctx = base::Context::make();
  // send() blocks, so it runs on a thread of its own while this one waits for the stage. The end
  // time is taken there, right after send() returns, so that handing the result over is not
  // counted.
  auto pending = std::async(std::launch::async, [&] {
    base::Result<Response> result = client.send(*ctx, {.method = "GET", .url = url});
    return std::make_pair(result, Clock::now());
  });
  // A missed stage is recorded but does not end the function: the cancel below must still happen,
  // or waiting for the pending send() could hang on a stalled server.
  EXPECT_TRUE(reached()) << "the exchange never reached its stage";
  // A wait of zero only asks for the status. Timeout means that send() is still running, so what
  // ends it later is the cancel and not a failure of its own.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the exchange ended before it was cancelled";
  // Taken before cancel(), so the time spent in that call counts as latency.
  auto cancelledAt = Clock::now();
  ctx->cancel();
  auto [result, endedAt] = pending.get();
  return {result, endedAt - cancelledAt};
}

// Returns true so that it can stand as a whole stage condition or close one after &&.
bool sleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

// GoogleTest builds the fixture anew for each test, so each test makes its own client.
class CancellationTest : public ::testing::Test {
 protected:
  // The URL to pass is the one being fetched when the cancel came, which after a redirect is not
  // the one given to send().
  void expectCancelled(const Cancelled& cancelled, const std::string& url) {
    EXPECT_FALSE(cancelled.result.ok());
    EXPECT_EQ(cancelled.result.error(), "Get \"" + url + "\": context canceled");
    // Generous bound; bench/ measures the real figure.
    EXPECT_LT(cancelled.latency, std::chrono::seconds(1));
    ::testing::Test::RecordProperty(
        "latency_us",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::microseconds>(cancelled.latency).count()));
  }

  std::shared_ptr<Client> client_ = makeClient(isolated());
};

TEST_F(CancellationTest, WhileConnecting) {
  BlockedListener listener;
  ASSERT_TRUE(listener.started()) << listener.error();
  const std::string url = listener.url("/api/resolve");
  // No signal tells when the client is in the middle of connecting, so this stage is assumed after
  // a fixed 200 ms.
  auto cancelled =
      sendAndCancel(*client_, url, [] { return sleepFor(std::chrono::milliseconds(200)); });
  expectCancelled(cancelled, url);
}

TEST_F(CancellationTest, DuringTheTlsHandshake) {
  TestServer silent(nullptr, {.silent = true});
  // Built by hand to get an https URL for this server, which makes the client start a handshake.
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto cancelled = sendAndCancel(*client_, url, [&] {
    // Connected; the server never answers the ClientHello.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (silent.connectionCount() == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The count shows only that the connection was made; the extra 50 ms let the client get into
    // the handshake. If the loop ran out of time, the count is 0 and the stage is reported as
    // missed.
    return silent.connectionCount() == 1 && sleepFor(std::chrono::milliseconds(50));
  });
  expectCancelled(cancelled, url);
}

TEST_F(CancellationTest, WhileWaitingForHeaders) {
  TestServer server([&](const RecordedRequest&) {
    Reply reply = Reply::text(200, R"({"secrets":{"A":"1"}})");
    reply.fault = Fault::kStallBeforeHeaders;
    return reply;
  });
  const std::string url = server.url("/api/resolve?env=e");
  // The server itself reports the stall, so no sleep is needed to know that the request has
  // arrived.
  auto cancelled = sendAndCancel(*client_, url, [&] { return server.waitForStalls(1); });
  expectCancelled(cancelled, url);
  // The connection is not put back for reuse.
  EXPECT_TRUE(server.waitForOpenConnections(0));
}

// Once the headers are in, a cancellation ends the body where it is, as any
// other failure while it is read does: the bytes so far are the body.
TEST_F(CancellationTest, WhileTheBodyArrivesEndsTheBody) {
  TestServer server([&](const RecordedRequest&) {
    Reply reply = Reply::text(200, R"({"secrets":{"A":"1"}})");
    reply.fault = Fault::kStallAfterBody;
    // Five bytes are {"sec, which is the body expected below.
    reply.faultAfterBytes = 5;
    return reply;
  });
  const std::string url = server.url("/api/resolve?env=e");
  // The stall is only the server's side of it. A cancel that came before the client had the
  // headers would give an error instead of a shortened body, so the test waits for delivery as
  // well.
  auto cancelled = sendAndCancel(*client_, url, [&] {
    return server.waitForStalls(1) &&
           testing::waitForDelivered(server.port(), std::chrono::seconds(10));
  });
  // Success is expected here, unlike in the other stages, so expectCancelled() does not fit and
  // the latency is checked separately.
  ASSERT_TRUE(cancelled.result.ok()) << cancelled.result.error();
  EXPECT_EQ(cancelled.result->status, 200);
  EXPECT_EQ(cancelled.result->body, R"({"sec)");
  EXPECT_LT(cancelled.latency, std::chrono::seconds(1));
  EXPECT_TRUE(server.waitForOpenConnections(0));
}

// Only the second hop stalls, so one stall proves that the redirect was followed, and the error
// must name /second and not the URL first asked for.
TEST_F(CancellationTest, InTheMiddleOfARedirectChain) {
  TestServer server([](const RecordedRequest& r) {
    if (r.path == "/first") {
      return Reply::redirect(302, "/second");
    }
    Reply reply;
    reply.fault = Fault::kStallBeforeHeaders;
    return reply;
  });
  auto cancelled =
      sendAndCancel(*client_, server.url("/first"), [&] { return server.waitForStalls(1); });
  expectCancelled(cancelled, server.url("/second"));
}

// The context is cancelled before send() is called, so the call can run on this thread. The
// request count shows that the server was never asked.
TEST_F(CancellationTest, AlreadyCancelledSendsNothing) {
  TestServer server;
  auto ctx = base::Context::make();
  ctx->cancel();
  base::Result<Response> result = client_->send(*ctx, {.method = "GET", .url = server.url("/")});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Get \"" + server.url("/") + "\": context canceled");
  EXPECT_EQ(server.requestCount(), 0u);
}

// Two exchanges share one client. The second must complete while the first is stalled, and
// cancelling the first context must then end the first exchange.
TEST_F(CancellationTest, OneCancelLeavesOtherExchangesAlone) {
  TestServer server([](const RecordedRequest& r) {
    Reply reply = Reply::text(200, "fine");
    if (r.path == "/stall") {
      reply.fault = Fault::kStallBeforeHeaders;
    }
    return reply;
  });
  auto stalled = base::Context::make();
  auto pending = std::async(std::launch::async, [&] {
    return client_->send(*stalled, {.method = "GET", .url = server.url("/stall")});
  });
  // Makes sure that the first exchange is really held up before the second one starts.
  ASSERT_TRUE(server.waitForStalls(1));
  auto ctx = base::Context::background();
  base::Result<Response> other =
      client_->send(*ctx, {.method = "GET", .url = server.url("/other")});
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->body, "fine");
  stalled->cancel();
  // get() returns only once the stalled send() has ended, so this line also waits for the cancel
  // to take effect.
  EXPECT_FALSE(pending.get().ok());
}

}  // namespace
}  // namespace zelk::httpclient
