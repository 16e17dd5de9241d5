/*
 * Runs gRPC's closures and timers on one detached thread. Run() and RunAfter() put work into a
 * shared Work record under its mutex and wake the thread; workLoop() moves due timers to the ready
 * queue and runs that queue front to back, with the mutex released during each task. The
 * destructor only flags the thread to stop and does not join it. Requests for listeners,
 * connections and name lookups end in UnimplementedError, delivered through Run() where the
 * interface takes a callback.
 */
#include "internal/rpc/lean_event_engine.h"

#include <grpc/event_engine/event_engine.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/catch_all.h"

namespace zelk::rpc {
namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;
using Task = absl::AnyInvocable<void()>;
using Clock = std::chrono::steady_clock;

// What the engine's thread works on; shared with the thread, which may
// outlive the engine by the task it is running.
struct Work {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> ready;
  std::multimap<Clock::time_point, std::pair<std::intptr_t, Task>> timers;
  // An id is here exactly as long as its timer sits in `timers`, so both must be erased together.
  // The stored iterators stay valid while other timers come and go.
  std::map<std::intptr_t, decltype(timers)::iterator> timerById;
  std::intptr_t nextTimerId = 1;
  bool started = false;
  bool stopping = false;
  std::thread::id thread;
};

void workLoop(const std::shared_ptr<Work>& work) noexcept {
  std::unique_lock<std::mutex> lock(work->mutex);
  work->thread = std::this_thread::get_id();
  while (!work->stopping) {
    const Clock::time_point now = Clock::now();
    // Timers due at the same moment keep the order they were added in, and join behind closures
    // already waiting. With timers due at 5 and 7 ms and `now` at 6 ms, the first moves and the
    // second stays.
    while (!work->timers.empty() && work->timers.begin()->first <= now) {
      auto due = work->timers.begin();
      work->timerById.erase(due->second.first);
      work->ready.push_back(std::move(due->second.second));
      work->timers.erase(due);
    }
    if (work->ready.empty()) {
      if (work->timers.empty()) {
        work->wake.wait(lock);
      } else {
        // Either wait can end early, on a spurious wake or because an earlier timer was added, so
        // the loop goes round and looks at everything again.
        work->wake.wait_until(lock, work->timers.begin()->first);
      }
      continue;
    }
    Task task = std::move(work->ready.front());
    work->ready.pop_front();
    // The task may itself call Run(), RunAfter() or Cancel(), which take this non-recursive mutex.
    lock.unlock();
    (void)base::catchAll([&] { task(); });
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

class LeanEventEngine final : public EventEngine {
 public:
  // Tasks still queued are not run: the loop ends after the task in hand, and the rest are
  // destroyed with Work by whichever side lets go of it last.
  ~LeanEventEngine() override {
    std::lock_guard<std::mutex> lock(work_->mutex);
    work_->stopping = true;
    work_->wake.notify_all();
  }

  bool IsWorkerThread() override {
    std::lock_guard<std::mutex> lock(work_->mutex);
    return work_->started && work_->thread == std::this_thread::get_id();
  }

  void Run(Closure* closure) override {
    Run([closure] { closure->Run(); });
  }
  void Run(Task closure) override {
    std::lock_guard<std::mutex> lock(work_->mutex);
    startLocked();
    work_->ready.push_back(std::move(closure));
    work_->wake.notify_one();
  }

  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return RunAfter(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, Task closure) override {
    std::lock_guard<std::mutex> lock(work_->mutex);
    startLocked();
    const std::intptr_t id = work_->nextTimerId++;
    // Rounded up, so a timer is never early: 1.5 clock ticks become 2.
    const auto due = Clock::now() + std::chrono::ceil<Clock::duration>(when);
    work_->timerById[id] = work_->timers.emplace(due, std::make_pair(id, std::move(closure)));
    work_->wake.notify_one();
    return TaskHandle{{id, 0}};
  }

  // False once the timer has moved to the ready queue, even if its closure has not run yet.
  bool Cancel(TaskHandle handle) override {
    std::lock_guard<std::mutex> lock(work_->mutex);
    auto found = work_->timerById.find(handle.keys[0]);
    if (found == work_->timerById.end()) return false;
    work_->timers.erase(found->second);
    work_->timerById.erase(found);
    return true;
  }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const EndpointConfig&,
      std::unique_ptr<MemoryAllocatorFactory>) override {
    return absl::UnimplementedError("listeners are gRPC's I/O manager's");
  }

  ConnectionHandle Connect(OnConnectCallback onConnect, const ResolvedAddress&,
                           const EndpointConfig&, MemoryAllocator, Duration) override {
    Run([onConnect = std::move(onConnect)]() mutable {
      onConnect(absl::UnimplementedError("connections are gRPC's I/O manager's"));
    });
    return ConnectionHandle{{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }

  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    return std::make_unique<NoResolver>(*this);
  }

 private:
  // Name lookups fail, asynchronously as the interface promises.
  class NoResolver final : public DNSResolver {
   public:
    explicit NoResolver(LeanEventEngine& engine) : engine_(engine) {}
    LookupTaskHandle LookupHostname(LookupHostnameCallback onResolve, absl::string_view,
                                    absl::string_view, Duration) override {
      fail(std::move(onResolve));
      return {{0, 0}};
    }
    LookupTaskHandle LookupSRV(LookupSRVCallback onResolve, absl::string_view, Duration) override {
      fail(std::move(onResolve));
      return {{0, 0}};
    }
    LookupTaskHandle LookupTXT(LookupTXTCallback onResolve, absl::string_view, Duration) override {
      fail(std::move(onResolve));
      return {{0, 0}};
    }
    bool CancelLookup(LookupTaskHandle) override { return false; }

   private:
    // One absl::Status converts to the StatusOr of each of the three callback types, hence the
    // template.
    template <class Callback>
    void fail(Callback onResolve) {
      engine_.Run([onResolve = std::move(onResolve)]() mutable {
        onResolve(absl::UnimplementedError("name lookups are gRPC's I/O manager's"));
      });
    }
    LeanEventEngine& engine_;
  };

  // The caller holds the mutex, so the new thread waits until the first task is queued. `started`
  // is set after the thread exists; if creating it throws, the next task tries again.
  void startLocked() {
    if (work_->started) return;
    std::thread([work = work_] { workLoop(work); }).detach();
    work_->started = true;
  }

  std::shared_ptr<Work> work_ = std::make_shared<Work>();
};

}  // namespace

void useLeanEventEngine() {
  grpc_event_engine::experimental::SetEventEngineFactory(
      [] { return std::make_unique<LeanEventEngine>(); });
}

}  // namespace zelk::rpc
