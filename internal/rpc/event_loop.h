// One thread's event loop: descriptors ready to read or write, timers, and
// tasks that any thread hands to it.
//
// Everything the loop runs runs on its thread: the handlers of watched
// descriptors, due timers, and posted tasks in the order they were posted.
// A task posted from the loop thread runs after the step that posted it has
// returned, never inside it. The implementation is the platform's
// (event_loop_linux.cpp: epoll, an eventfd to wake it, a timerfd).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/result.h"

namespace zelk::rpc {

using Task = std::function<void()>;

// What a watched descriptor is ready for (or what it failed with).
enum IoEvents : unsigned {
  kReadable = 1,
  kWritable = 2,
  kHangUp = 4,  // the peer closed, or the descriptor failed
};

// Per-descriptor state: the loop hands each event to the handler it was
// watched with.
class IoHandler {
 public:
  virtual ~IoHandler() = default;
  virtual void onIo(unsigned events) noexcept = 0;
};

// Where tasks wait for the loop. Shared with everything that may outlive
// the loop (a call held by another thread): once the loop has ended, post()
// refuses.
class TaskQueue {
 public:
  ~TaskQueue();
  // Queues `task` to run on the loop thread. False when the loop has ended:
  // the task is then destroyed unrun, here.
  bool post(Task task);

 private:
  friend class EventLoop;
  explicit TaskQueue(int wakeFd) : wakeFd_(wakeFd) {}

  std::mutex mutex_;
  std::vector<Task> tasks_;     // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
  bool wakePending_ = false;    // guarded by mutex_: the wake descriptor was written
  std::thread::id loopThread_;  // set before the loop runs
  int wakeFd_;
};

class EventLoop {
 public:
  using TimerId = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  static base::Result<std::unique_ptr<EventLoop>> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Loop thread (or before run()). Watches `fd` for `events` (kReadable,
  // kWritable) with `handler`, or changes what an watched one waits for.
  base::Status watch(int fd, IoHandler* handler, unsigned events);
  void unwatch(int fd);
  // Runs `task` at `when` unless cancelled first.
  TimerId runAt(Clock::time_point when, Task task);
  void cancelTimer(TimerId id);

  const std::shared_ptr<TaskQueue>& queue() const { return queue_; }
  bool post(Task task) { return queue_->post(std::move(task)); }
  bool inLoopThread() const { return std::this_thread::get_id() == queue_->loopThread_; }

  // Runs on the calling thread until stop(); then runs what was posted
  // until none is left, and from then on the queue refuses.
  void run() noexcept;
  // Any thread.
  void stop();

 private:
  EventLoop(int epollFd, int timerFd, std::shared_ptr<TaskQueue> queue);
  bool runTasks();
  void runDueTimers();
  void armTimer();

  int epollFd_;
  int timerFd_;
  std::shared_ptr<TaskQueue> queue_;
  std::unique_ptr<IoHandler> wakeHandler_;
  std::unique_ptr<IoHandler> timerHandler_;
  std::atomic<bool> stopping_{false};
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  std::unordered_map<TimerId, Clock::time_point> timerDue_;
  TimerId nextTimer_ = 1;
  bool timersFired_ = false;
};

}  // namespace zelk::rpc
