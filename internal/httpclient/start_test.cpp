// Client::start against real loopback servers: it returns at once, and each
// exchange reports exactly once, on the client's thread, also when it is
// cancelled or the client goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_server.h"
#include "internal/httpclient/transfer_loop.h"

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

// The completions of numbered exchanges: each outcome, and the threads they
// came on.
class Completions {
 public:
  // The callback holds a bare pointer to this object, so the object must outlive each exchange the
  // callback is given to.
  Completion of(int exchange) {
    return [this, exchange](Outcome result) { record(exchange, std::move(result)); };
  }

  void record(int exchange, Outcome result) {
    std::lock_guard lock(mutex_);
    // Appended, not assigned: a second completion of the same exchange shows up as a list of two
    // instead of hiding the first.
    results_[exchange].push_back(std::move(result));
    threads_.insert(std::this_thread::get_id());
    ++count_;
    // Notified with the lock still held, so a waiter cannot return and let this object go out of
    // scope while notify_all() is still using it.
    changed_.notify_all();
  }

  // Waits until `count` completions came; false after `timeout`.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the running total, so completions that came before the wait count
    // too. It counts calls, not distinct exchanges: one exchange that reports twice adds two.
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::map<int, std::vector<Outcome>> results() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can walk it without the lock even if a late completion is still
    // being recorded.
    return results_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::map<int, std::vector<Outcome>> results_;
  std::set<std::thread::id> threads_;
};

// Answers with a body that names the request's own path, and stalls before the headers if that
// path equals `path`. Passing `r.path` itself therefore stalls every request.
Reply stallOn(const RecordedRequest& r, const std::string& path) {
  Reply reply = Reply::text(200, "body of " + r.path);
  if (r.path == path) reply.fault = Fault::kStallBeforeHeaders;
  return reply;
}

class StartTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test sees connections left by another. Tests
  // that are about the client's end reset this pointer or move it away.
  std::shared_ptr<Client> client_ = makeClient(isolated());
};

TEST_F(StartTest, ConcurrentExchangesEachCompleteOnceWithTheirOwnBody) {
  TestServer server([](const RecordedRequest& r) { return Reply::text(200, "body of " + r.path); });
  ASSERT_TRUE(server.started()) << server.error();
  constexpr int kCallers = 3;
  constexpr int kPerCaller = 20;
  Completions completions;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Each caller has its own range of numbers: caller 1 starts 20 to 39. No number is used
      // twice, so a list longer than one can only mean a repeated completion.
      for (int i = c * kPerCaller; i < (c + 1) * kPerCaller; ++i) {
        client_->start(Context::background(), {.url = server.url("/" + std::to_string(i))},
                       completions.of(i));
      }
    });
  }
  // Joining only shows that every start() has returned; the exchanges may still be running, hence
  // the wait that follows.
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(completions.waitFor(kCallers * kPerCaller)) << completions.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a stray second call
  auto results = completions.results();
  // The total alone would not prove this: one exchange reporting twice and another not at all also
  // makes 60 calls, but only 59 keys.
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCallers * kPerCaller));
  for (const auto& [i, outcomes] : results) {
    ASSERT_EQ(outcomes.size(), 1u) << "exchange " << i;
    ASSERT_TRUE(outcomes[0].ok()) << outcomes[0].error();
    // The path in the body ties the response to its request, so bodies swapped between concurrent
    // transfers would fail here.
    EXPECT_EQ(outcomes[0]->body, "body of /" + std::to_string(i));
  }
  // All on the client's one thread, none on a caller's.
  EXPECT_EQ(completions.threads().size(), 1u);
}

TEST_F(StartTest, FollowsARedirectChain) {
  // The three codes treat the method differently: 307 keeps POST for /b, 303 turns it into GET for
  // /c, and 302 leaves that GET as it is for /end.
  TestServer server([&](const RecordedRequest& r) {
    if (r.path == "/a") return Reply::redirect(307, "/b");
    if (r.path == "/b") return Reply::redirect(303, "/c");
    if (r.path == "/c") return Reply::redirect(302, "/end");
    return Reply::text(200, r.method + " " + r.path);
  });
  ASSERT_TRUE(server.started()) << server.error();
  Completions completions;
  client_->start(Context::background(),
                 {.method = "POST", .url = server.url("/a"), .headers = {{"Authorization", "t"}}},
                 completions.of(0));
  // The whole chain is one exchange, so four requests on the wire still give a single completion.
  ASSERT_TRUE(completions.waitFor(1));
  base::Result<Response> result = completions.results()[0].at(0);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body, "GET /end");
  std::vector<std::string> seen;
  for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /a", "POST /b", "GET /c", "GET /end"}));
}

TEST_F(StartTest, ReturnsAtOnceAndCompletesCancelledPromptly) {
  TestServer server([](const RecordedRequest& r) { return stallOn(r, "/stall"); });
  ASSERT_TRUE(server.started()) << server.error();
  auto ctx = Context::make();
  Completions completions;
  const std::string url = server.url("/stall");
  client_->start(ctx, {.url = url}, completions.of(0));
  // start() did not wait for the reply, which never comes.
  ASSERT_TRUE(server.waitForStalls(1));
  // The stall shows that the request has reached the server, so the cancellation below hits a
  // transfer in flight and not one still waiting to go out.
  EXPECT_EQ(completions.count(), 0u);
  auto cancelledAt = Clock::now();
  ctx->cancel();
  ASSERT_TRUE(completions.waitFor(1, std::chrono::seconds(1)));
  EXPECT_LT(Clock::now() - cancelledAt, std::chrono::seconds(1));
  base::Result<Response> result = completions.results()[0].at(0);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Get \"" + url + "\": context canceled");
  // cancel() was called on this thread, yet the completion must not have run on it.
  EXPECT_FALSE(completions.threads().count(std::this_thread::get_id()));
}

// A request that cannot go out completes on the caller's thread, before
// start() returns.
TEST_F(StartTest, EarlyFailuresCompleteBeforeStartReturns) {
  // Needs no handler, since no request may arrive; it only supplies a URL that would work if the
  // client did send.
  TestServer server;
  ASSERT_TRUE(server.started()) << server.error();
  auto cancelled = Context::make();
  cancelled->cancel();
  struct Case {
    std::shared_ptr<Context> ctx;
    Request request;
    std::string error;
  };
  // Each case is refused for another reason: a context that is already done, a scheme other than
  // HTTP, and a header name with a space in it.
  const std::vector<Case> cases = {
      {cancelled, {.url = server.url("/")}, "Get \"" + server.url("/") + "\": context canceled"},
      {Context::background(),
       {.url = "ftp://127.0.0.1/x"},
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {Context::background(),
       {.url = server.url("/"), .headers = {{"Bad Name", "v"}}},
       "Get \"" + server.url("/") + "\": net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    Completions completions;
    client_->start(c.ctx, c.request, completions.of(0));
    // Checked without waitFor() on purpose: waiting would also accept a completion that came after
    // start() had returned.
    ASSERT_EQ(completions.count(), 1u) << c.error;
    EXPECT_EQ(completions.results()[0].at(0).error(), c.error);
    EXPECT_EQ(completions.threads(), std::set{std::this_thread::get_id()});
  }
  // Two of the three cases name this server, so a request that slipped out would be counted here.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(StartTest, DestroyingTheClientCompletesPendingExchangesAsCancelled) {
  TestServer server([](const RecordedRequest& r) { return stallOn(r, r.path); });
  BlockedListener listener;
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_TRUE(listener.started()) << listener.error();
  Completions completions;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(server.url("/" + std::to_string(i)));
  // The fifth exchange goes to another listener and never shows up at `server`, which is why the
  // wait below is for four stalls and not five.
  urls.push_back(listener.url("/connecting"));
  for (std::size_t i = 0; i < urls.size(); ++i) {
    client_->start(Context::background(), {.url = urls[i]}, completions.of(static_cast<int>(i)));
  }
  ASSERT_TRUE(server.waitForStalls(4));
  // Drops the fixture's reference while all five exchanges are pending. The count is then read
  // without waiting, because the completions have to run before reset() returns.
  client_.reset();
  // Ended before the client was gone.
  ASSERT_EQ(completions.count(), urls.size());
  auto results = completions.results();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto& outcomes = results[static_cast<int>(i)];
    ASSERT_EQ(outcomes.size(), 1u) << urls[i];
    EXPECT_EQ(outcomes[0].error(), "Get \"" + urls[i] + "\": context canceled");
  }
  // Even with the client destroyed from this thread, its completions run on another one.
  EXPECT_FALSE(completions.threads().count(std::this_thread::get_id()));
}

// Retries and follow-up requests start from a completion, on the client's
// own thread.
TEST_F(StartTest, ACompletionMayStartTheNextExchange) {
  TestServer server([](const RecordedRequest& r) { return Reply::text(200, "body of " + r.path); });
  ASSERT_TRUE(server.started()) << server.error();
  constexpr int kChain = 5;
  Completions completions;
  // A lambda cannot name itself, so the recursion goes through a std::function that the
  // completions capture by reference. With a chain of 5, exchange 0 starts 1 and so on until 4,
  // where `i + 1 < kChain` fails and nothing more is started.
  std::function<void(int, Outcome)> next = [&](int i, Outcome result) {
    // Recorded before the next start(), so the outcomes are stored in chain order.
    completions.record(i, std::move(result));
    if (i + 1 < kChain) {
      client_->start(Context::background(), {.url = server.url("/" + std::to_string(i + 1))},
                     [&, i](Outcome r) { next(i + 1, std::move(r)); });
    }
  };
  client_->start(Context::background(), {.url = server.url("/0")},
                 [&](Outcome r) { next(0, std::move(r)); });
  ASSERT_TRUE(completions.waitFor(kChain)) << completions.count();
  auto results = completions.results();
  for (int i = 0; i < kChain; ++i) {
    ASSERT_EQ(results[i].size(), 1u);
    EXPECT_EQ(results[i][0]->body, "body of /" + std::to_string(i)) << results[i][0].error();
  }
  // Covers the nested start() calls as well: had one of them completed on some other thread, the
  // set would hold two ids.
  EXPECT_EQ(completions.threads().size(), 1u);
  EXPECT_EQ(server.connectionCount(), 1);  // each took the connection the last one left
}

// The client's last owner may be a completion, which runs on the client's
// own thread: the client then goes from another thread, without the process
// ending on a thread waiting for itself.
TEST_F(StartTest, ACompletionMayHoldTheLastReferenceToTheClient) {
  TestServer server;
  ASSERT_TRUE(server.started()) << server.error();
  Completions completions;
  // Leaves the fixture's pointer null; otherwise the fixture would keep the client alive and the
  // completion's reference would not be the last.
  std::shared_ptr<Client> client = std::exchange(client_, nullptr);
  // Taken before the capture below moves `client` away; from then on the completion owns the
  // client and this pointer owns nothing.
  Client* raw = client.get();
  raw->start(Context::background(), {.url = server.url("/")},
             [&completions, client = std::move(client)](Outcome r) mutable {
               completions.record(0, std::move(r));
             });
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_TRUE(completions.results()[0][0].ok());
}

// The loop's own contract: one kCancelled, on the loop thread, whether the
// context was cancelled before start(), after it, or the loop went first.
TEST(TransferLoopTest, ReportsCancellationOnceOnItsThread) {
  TestServer server([](const RecordedRequest& r) { return stallOn(r, r.path); });
  ASSERT_TRUE(server.started()) << server.error();
  enum class When { kBeforeStart, kAfterStart, kLoopDestroyed };
  for (When when : {When::kBeforeStart, When::kAfterStart, When::kLoopDestroyed}) {
    // Held by pointer so that a round can destroy the loop while its transfer is still running.
    auto loop = std::make_unique<TransferLoop>(TransferLoop::Limits{});
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    const std::string url = server.url("/stall");
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    auto ctx = Context::make();
    // Here the loop still reports on its own thread, unlike Client::start, which completes an
    // already cancelled context on the caller's.
    if (when == When::kBeforeStart) ctx->cancel();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TransferLoop::Outcome> outcomes;
    std::thread::id thread;
    loop->start(easy.get(), "key", TransferLoop::Connect::kPlain, *ctx,
                [&](TransferLoop::Finished finished) {
                  std::lock_guard lock(mutex);
                  // Collected in a list, so that a second report would be seen and not overwrite
                  // the first.
                  outcomes.push_back(finished.outcome);
                  thread = std::this_thread::get_id();
                  changed.notify_all();
                });
    // A transfer cancelled before it starts need not reach the server, so waiting for its stall
    // could fail. The other two rounds wait, to be sure they interrupt a transfer in flight.
    if (when != When::kBeforeStart) {
      ASSERT_TRUE(server.waitForStalls(1));
    }
    if (when == When::kAfterStart) ctx->cancel();
    if (when == When::kLoopDestroyed) loop.reset();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(1), [&] { return !outcomes.empty(); }))
        << static_cast<int>(when);
    // The callback takes this mutex. Keeping it locked while the loop is destroyed could leave the
    // loop's thread stuck in a late callback.
    lock.unlock();
    // Ends the loop before the outcomes are compared, so a second report made during its
    // destruction is caught too. It also comes before `easy` is cleaned up at the end of the
    // round. After kLoopDestroyed the pointer is already null and this does nothing.
    loop.reset();
    lock.lock();
    // Comparing with a one-element list checks the kind of outcome and that it came exactly once.
    EXPECT_EQ(outcomes, std::vector{TransferLoop::Outcome::kCancelled}) << static_cast<int>(when);
    EXPECT_NE(thread, std::this_thread::get_id());
    server.releaseStalls();
  }
}

}  // namespace
}  // namespace zelk::httpclient
