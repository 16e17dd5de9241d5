// Threads for work that blocks (a data source's blocking Read), reused
// from call to call.
//
// A task never waits for another: it goes to an idle worker when there is
// one, else to a new thread. A worker that has finished waits for the next
// task for a while (at most kMaxIdle of them wait at a time), then ends. So
// the pool holds no thread before the first call and grows only to the
// number of calls that run at once.
//
//   WorkerPool pool;
//   if (!pool.run([] { ... })) { /* no thread could be started */ }
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zelk::framework {

class WorkerPool {
 public:
  static constexpr int kMaxIdle = 16;
  static constexpr std::chrono::seconds kIdleLifetime{30};

  WorkerPool();
  // Workers end after their task (when running) or when their idle wait runs
  // out; none takes a new task. The pool's shared state lives until the
  // last of them ends.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. False when no thread could be started; the
  // task is then dropped without running.
  bool run(std::function<void()> task);

  // Workers waiting for a task now (for tests).
  int idleWorkers() const;

  struct State;  // shared by the pool and its workers

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::framework
