#include "internal/framework/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace zelk::framework {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(WorkerPoolTest, AFinishedWorkerTakesTheNextTask) {
  WorkerPool pool;
  std::promise<std::thread::id> first, second;
  ASSERT_TRUE(pool.run([&] { first.set_value(std::this_thread::get_id()); }));
  const std::thread::id worker = first.get_future().get();
  ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 1; }));
  ASSERT_TRUE(pool.run([&] { second.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(second.get_future().get(), worker);
}

// A task that throws ends itself: the process goes on, and so does the
// worker, which takes the next task.
TEST(WorkerPoolTest, AThrowingTaskLeavesTheWorkerServing) {
  WorkerPool pool;
  std::promise<std::thread::id> thrower, next;
  ASSERT_TRUE(pool.run([&] {
    thrower.set_value(std::this_thread::get_id());
    throw std::bad_alloc();
  }));
  const std::thread::id worker = thrower.get_future().get();
  ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 1; }));
  ASSERT_TRUE(pool.run([&] { next.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(next.get_future().get(), worker);
}

TEST(WorkerPoolTest, TasksRunningAtOnceNeverWaitForEachOther) {
  // Each task waits until all have started: with any task queued behind
  // another this would not finish. The second round runs on the workers the
  // first one left idle.
  constexpr int kTasks = 12;
  WorkerPool pool;
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::thread::id> workers[2];
  for (int round = 0; round < 2; ++round) {
    int started = 0;
    int finished = 0;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.run([&, round] {
        std::unique_lock<std::mutex> lock(mutex);
        workers[round].insert(std::this_thread::get_id());
        ++started;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return started >= kTasks; });
        ++finished;
        cv.notify_all();
      }));
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == kTasks; }));
      EXPECT_EQ(workers[round].size(), size_t{kTasks});
    }
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == kTasks; }));
  }
  EXPECT_EQ(workers[1], workers[0]);
}

TEST(WorkerPoolTest, ATaskOutlivesThePool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done;
  {
    WorkerPool pool;
    ASSERT_TRUE(pool.run([released, &done] {
      released.wait();
      done.set_value();
    }));
  }
  release.set_value();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace zelk::framework
