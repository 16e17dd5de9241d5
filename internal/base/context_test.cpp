/*
 * Checks when a Context runs its callbacks and how long a Registration keeps one alive. The early
 * tests work on one thread and count calls through captured locals; the last two use several
 * threads and so count or signal through atomics. The Registrations are kept in named variables or
 * containers, because a discarded one would unregister its callback before cancel() reached it.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zelk::base {
namespace {

// The second cancel() must leave both counters at 1, so a callback that ran twice would show as 2.
TEST(Context, CancelRunsCallbacksOnce) {
  auto ctx = Context::make();
  int a = 0, b = 0;
  auto ra = ctx->onCancel([&] { ++a; });
  auto rb = ctx->onCancel([&] { ++b; });
  EXPECT_FALSE(ctx->cancelled());
  ctx->cancel();
  ctx->cancel();
  EXPECT_TRUE(ctx->cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

// Comparing thread ids shows that the callback ran inside onCancel() on the caller's own thread,
// not on the one that had cancelled or on a helper.
TEST(Context, OnCancelAfterCancelRunsAtOnce) {
  auto ctx = Context::make();
  ctx->cancel();
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran;
  auto reg = ctx->onCancel([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, caller);
}

TEST(Context, DestroyedRegistrationIsNotCalled) {
  auto ctx = Context::make();
  int calls = 0;
  {
    auto reg = ctx->onCancel([&] { ++calls; });
  }
  // Adding 10 rather than 1 tells the two callbacks apart: 10 means only this one ran, while 11
  // would mean the destroyed registration was still called.
  auto kept = ctx->onCancel([&] { calls += 10; });
  ctx->cancel();
  EXPECT_EQ(calls, 10);
}

TEST(Context, MovedRegistrationKeepsItsCallback) {
  auto ctx = Context::make();
  int calls = 0;
  Context::Registration outer;
  {
    auto reg = ctx->onCancel([&] { ++calls; });
    // After the move, the end of this scope destroys an emptied Registration, which must not
    // unregister the callback that outer now holds.
    outer = std::move(reg);
  }
  ctx->cancel();
  EXPECT_EQ(calls, 1);

  // Assigning over a live registration unregisters the old callback.
  auto ctx2 = Context::make();
  int first = 0, second = 0;
  auto reg = ctx2->onCancel([&] { ++first; });
  reg = ctx2->onCancel([&] { ++second; });
  ctx2->cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(Context, CallbackMayUnregisterItselfAndOthers) {
  auto ctx = Context::make();
  Context::Registration self, other;
  int otherCalls = 0;
  // The outcome depends on callbacks running in registration order: if the later one ran first,
  // otherCalls would be 1.
  self = ctx->onCancel([&] {
    self = Context::Registration();   // own registration: must not wait on itself
    other = Context::Registration();  // a later one: never runs
  });
  other = ctx->onCancel([&] { ++otherCalls; });
  ctx->cancel();
  EXPECT_EQ(otherCalls, 0);
}

TEST(Context, CallbackMayRegisterDuringCancel) {
  auto ctx = Context::make();
  bool inner = false;
  Context::Registration late;
  // The inner onCancel() happens while cancel() is still running, so it must neither deadlock nor
  // miss the cancellation.
  auto reg = ctx->onCancel([&] { late = ctx->onCancel([&] { inner = true; }); });
  ctx->cancel();
  EXPECT_TRUE(inner);
}

TEST(Context, RegistrationDestructionWaitsForRunningCallback) {
  auto ctx = Context::make();
  std::promise<void> started;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx->onCancel([&] {
    started.set_value();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  }));
  std::thread canceller([&] { ctx->cancel(); });
  // Waits until the callback is really running; otherwise the reset below could unregister it
  // before it started, and nothing would be tested.
  started.get_future().wait();

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    reg.reset();
    destroyed = true;
  });
  // Gives the destroyer time to reach its wait. A slow machine cannot make the next check fail,
  // since destroyed then is still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());  // still waiting for the callback
  // This has to come before the join, because the destroyer ends only once the callback has
  // returned.
  release = true;
  destroyer.join();
  EXPECT_TRUE(finished.load());  // the wait ended only after the callback returned
  canceller.join();
}

TEST(Context, ConcurrentRegisterAndCancelRunsEveryCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    auto ctx = Context::make();
    std::atomic<int> calls{0};
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    std::vector<std::vector<Context::Registration>> regs(4);
    for (int t = 0; t < 4; ++t) {
      // Each thread appends only to its own regs[t], so the vectors need no lock; t is captured by
      // value because the loop goes on changing it.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) regs[t].push_back(ctx->onCancel([&] { ++calls; }));
      });
    }
    std::thread canceller([&] { ctx->cancel(); });
    for (auto& th : threads) th.join();
    canceller.join();
    // Whether a callback was registered before or after the cancellation, it counts once: 4 * 50 =
    // 200 calls.
    EXPECT_EQ(calls.load(), 4 * kPerThread);
  }
}

}  // namespace
}  // namespace zelk::base
