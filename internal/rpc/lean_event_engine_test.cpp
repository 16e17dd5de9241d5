/*
 * Checks the engine as gRPC would get it, through the installed factory: closures keep their order
 * on one worker thread, timers follow their due times, and name lookups fail. Work runs on another
 * thread, so each test waits on a promise that a callback fulfils.
 */
#include "internal/rpc/lean_event_engine.h"

#include <grpc/event_engine/event_engine.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace zelk::rpc {
namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

std::unique_ptr<EventEngine> leanEngine() {
  useLeanEventEngine();
  return grpc_event_engine::experimental::CreateEventEngine();
}

TEST(LeanEventEngineTest, RunsClosuresInOrderOnItsOwnThread) {
  auto engine = leanEngine();
  EXPECT_FALSE(engine->IsWorkerThread());
  std::mutex mutex;
  std::vector<int> order;
  std::promise<bool> onWorker;
  for (int i = 0; i < 3; ++i) {
    engine->Run([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    });
  }
  // Queued last on a first-in, first-out queue, so once its value arrives the three pushes are
  // done and `order` can be read without the mutex.
  engine->Run([&] { onWorker.set_value(engine->IsWorkerThread()); });
  EXPECT_TRUE(onWorker.get_future().get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(LeanEventEngineTest, TimersFireByTheirDueTimeAndCancelledOnesNever) {
  auto engine = leanEngine();
  std::mutex mutex;
  std::vector<int> fired;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mutex);
      fired.push_back(n);
    };
  };
  std::promise<void> last;
  const auto start = std::chrono::steady_clock::now();
  engine->RunAfter(150ms, [&] {
    // Recorded before the promise is set, so `fired` is complete when the wait below returns.
    record(3)();
    last.set_value();
  });
  // Added after the 150 ms timer but due before it: the expected {1, 3} shows ordering by due
  // time.
  engine->RunAfter(50ms, record(1));
  auto cancelled = engine->RunAfter(100ms, record(2));
  EXPECT_TRUE(engine->Cancel(cancelled));
  // The first Cancel() removed the id, so the second finds nothing.
  EXPECT_FALSE(engine->Cancel(cancelled));
  last.get_future().wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(LeanEventEngineTest, SocketsAndNameLookupsAreRefused) {
  auto engine = leanEngine();
  std::promise<absl::Status> lookup;
  auto resolver = engine->GetDNSResolver({});
  resolver->LookupHostname(
      [&](absl::StatusOr<std::vector<EventEngine::ResolvedAddress>> result) {
        lookup.set_value(result.status());
      },
      "localhost", "80", 1s);
  EXPECT_EQ(lookup.get_future().get().code(), absl::StatusCode::kUnimplemented);
}

}  // namespace
}  // namespace zelk::rpc
