// The client against HTTP/2 servers that end connections: a request the
// server never processed (above a GOAWAY's last-stream-id, or refused) is
// sent again on a new connection; one it processed and then cut off fails.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/h2_server.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_ca.h"

namespace zelk::httpclient {
namespace {
// What an exchange ends with: the response, or the error text.
using Outcome = base::Result<Response>;

using testing::h2AnswerFor;
using testing::H2Fault;
using testing::H2Options;
using testing::H2Server;
using testing::isolated;
using testing::TestCa;
using namespace std::chrono_literals;

ClientOptions trusting(const TestCa& ca) {
  ClientOptions options = isolated();
  options.caFile = ca.caFile();
  return options;
}

H2Options serving(const TestCa& ca, H2Options options) {
  options.certFile = ca.serverCertFile();
  options.keyFile = ca.serverKeyFile();
  return options;
}

Outcome get(Client& client, const std::string& url) {
  auto ctx = base::Context::background();
  return client.send(*ctx, {.method = "GET", .url = url});
}

// A read that has not ended after 20 s hangs: it is cancelled, and so
// fails, rather than stalling the test.
Outcome getOrHang(Client& client, const std::string& url) {
  auto ctx = base::Context::make();
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, 20s, [&] { return finished; })) ctx->cancel();
  });
  base::Result<Response> result = client.send(*ctx, {.method = "GET", .url = url});
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
  if (!result.ok() && ctx->cancelled()) result = base::Error{"hung: " + result.error()};
  return result;
}

// `count` reads of distinct paths by `concurrency` workers; the errors of
// those that failed or got another read's answer.
std::vector<std::string> readAll(Client& client, const H2Server& server, int count,
                                 int concurrency) {
  std::vector<std::string> errors;
  std::mutex mutex;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        const std::string path = "/read/" + std::to_string(i);
        base::Result<Response> result = getOrHang(client, server.url(path));
        std::string error;
        if (!result.ok()) {
          error = result.error();
        } else if (result->status != 200 || result->body != h2AnswerFor(path)) {
          error = path + ": got " + std::to_string(result->status) + " " + result->body;
        }
        if (!error.empty()) {
          std::lock_guard lock(mutex);
          errors.push_back(error);
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return errors;
}

TEST(Http2RetryTest, RequestsTheServerDidNotProcessAreSentAgain) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  struct Case {
    const char* name;
    H2Options options;
    int reads;
    int concurrency;
  };
  const Case cases[] = {
      // Four streams in flight (1, 3, 5, 7); 5 and 7 were never processed.
      {"goaway last-stream-id 3", {.batch = 4, .batchWait = 300ms, .goawayLastStreamId = 3}, 4, 4},
      // None of the streams in flight was processed.
      {"goaway last-stream-id 0", {.batch = 4, .batchWait = 300ms, .goawayLastStreamId = 0}, 4, 4},
      {"refused stream", {.refuseFirst = 2}, 3, 1},
      {"goaway after 5 requests", {.goawayAfter = 5}, 60, 10},
  };
  for (const Case& c : cases) {
    H2Server server(serving(ca, c.options));
    ASSERT_TRUE(server.started()) << server.error();
    auto client = makeClient(trusting(ca));
    auto errors = readAll(*client, server, c.reads, c.concurrency);
    EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.size() << " of " << c.reads
                                << " failed, first: " << errors.front();
    EXPECT_EQ(server.answeredCount(), c.reads) << c.name;
  }
}

TEST(Http2RetryTest, GivesUpOnAServerThatRefusesEverything) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  H2Server server(serving(ca, {.refuseFirst = 1000}));
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(trusting(ca));
  base::Result<Response> result = get(*client, server.url("/x"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Get \"" + server.url("/x") +
                "\": stream error: stream ID 1; REFUSED_STREAM; received from peer");
  EXPECT_LE(server.requestCount(), 6);
}

TEST(Http2RetryTest, ARequestTheServerProcessedIsNotSentAgain) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  H2Server server(serving(ca, {.cutOff = true}));
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(trusting(ca));
  // Once on a new connection, once on a connection that served a read before.
  for (int i = 0; i < 2; ++i) {
    base::Result<Response> result = get(*client, server.url("/x"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Get \"" + server.url("/x") +
                                  "\": http2: server sent GOAWAY and closed the connection; "
                                  "LastStreamID=1, ErrCode=NO_ERROR");
  }
  EXPECT_EQ(server.requestCount(), 2);

  // Reset after half the body: never sent again. libcurl reports the reset
  // before the bytes when both come in one read, else the bytes so far are
  // the body.
  H2Server resetting(serving(ca, {.resetMidBody = true}));
  ASSERT_TRUE(resetting.started()) << resetting.error();
  base::Result<Response> partial = get(*client, resetting.url("/x"));
  if (partial.ok()) {
    EXPECT_EQ(partial->body, h2AnswerFor("/x").substr(0, h2AnswerFor("/x").size() / 2));
  } else {
    EXPECT_EQ(partial.error(),
              "Get \"" + resetting.url("/x") + "\": stream error: stream ID 1; INTERNAL_ERROR");
  }
  EXPECT_EQ(resetting.requestCount(), 1);
}

TEST(Http2RetryTest, RefusesFramesAClientMustNotTake) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  for (H2Fault fault : {H2Fault::kPushPromise, H2Fault::kDataBeforeHeaders}) {
    H2Server server(serving(ca, {.fault = fault}));
    ASSERT_TRUE(server.started()) << server.error();
    auto client = makeClient(trusting(ca));
    base::Result<Response> result = get(*client, server.url("/x"));
    EXPECT_FALSE(result.ok()) << static_cast<int>(fault) << ": " << result->body;
  }
}

TEST(Http2RetryTest, ProtocolErrorsSayWhatTheServerDid) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  struct Case {
    H2Fault fault;
    const char* cause;
  };
  const Case cases[] = {
      {H2Fault::kContinuationFlood, "http2: server sent too many CONTINUATION frames"},
      // The first stream of a connection: a new one would meet the same.
      {H2Fault::kGoawayProtocolError,
       "http2: Transport received GOAWAY from server ErrCode:PROTOCOL_ERROR"},
      {H2Fault::kRstProtocolError, "stream error: stream ID 1; PROTOCOL_ERROR"},
  };
  for (const Case& c : cases) {
    H2Server server(serving(ca, {.fault = c.fault}));
    ASSERT_TRUE(server.started()) << server.error();
    auto client = makeClient(trusting(ca));
    base::Result<Response> result = get(*client, server.url("/x"));
    ASSERT_FALSE(result.ok()) << c.cause;
    EXPECT_EQ(result.error(), "Get \"" + server.url("/x") + "\": " + c.cause);
  }
}

// A load balancer that ends each connection after 100 requests, met by
// ten reads at a time: none may fail.
TEST(Http2RetryTest, BurstsAgainstAServerThatRecyclesConnections) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  H2Server server(serving(ca, {.goawayAfter = 100}));
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(trusting(ca));
  auto errors = readAll(*client, server, 300, 10);
  EXPECT_TRUE(errors.empty()) << errors.size() << " of 300 failed, first: " << errors.front();
  EXPECT_GE(server.connectionCount(), 3);
}

}  // namespace
}  // namespace zelk::httpclient
