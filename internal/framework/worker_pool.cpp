#include "internal/framework/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/catch_all.h"

namespace zelk::framework {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;  // never longer than `idle`
  int idle = 0;
  bool stopping = false;
};

namespace {

// A worker's whole life: its first task, then whatever it is handed while it
// waits as an idle worker.
void workerMain(std::shared_ptr<WorkerPool::State> state, std::function<void()> task) noexcept {
  while (true) {
    // A task that throws ends itself, not the process; the call it served
    // answers for itself.
    (void)base::catchAll(task);
    task = nullptr;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->stopping || state->idle >= WorkerPool::kMaxIdle) return;
    ++state->idle;
    state->wake.wait_for(lock, WorkerPool::kIdleLifetime,
                         [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (state->queue.empty()) return;
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  // Idle workers are not woken: they end when their wait runs out, or with
  // the process. Waking them here would have them exiting just as the
  // process does (the pool goes with the server, right before exit), and a
  // thread caught halfway through its exit still owns per-thread library
  // state (OpenSSL's error queue, say) that then looks leaked.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopping = true;
}

bool WorkerPool::run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (static_cast<size_t>(state_->idle) > state_->queue.size()) {
      state_->queue.push_back(std::move(task));
      state_->wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(workerMain, state_, std::move(task)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

int WorkerPool::idleWorkers() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->idle;
}

}  // namespace zelk::framework
