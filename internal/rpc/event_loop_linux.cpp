// The event loop on Linux: epoll, with an eventfd that posted tasks write to
// wake it and one timerfd armed for the earliest timer.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/catch_all.h"
#include "internal/logging/log.h"
#include "internal/rpc/event_loop.h"

namespace zelk::rpc {

namespace {

std::string systemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void drainCounter(int fd) {
  std::uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
}

// What a task throws stays in the task. What it logs goes out in one write
// when it returns.
void runOne(Task& task) noexcept {
  logging::Batch batch;
  (void)base::catchAll([&] { task(); });
}

class WakeHandler final : public IoHandler {
 public:
  explicit WakeHandler(int fd) : fd_(fd) {}
  void onIo(unsigned) noexcept override { drainCounter(fd_); }

 private:
  int fd_;
};

class TimerHandler final : public IoHandler {
 public:
  TimerHandler(int fd, bool& fired) : fd_(fd), fired_(fired) {}
  void onIo(unsigned) noexcept override {
    drainCounter(fd_);
    fired_ = true;
  }

 private:
  int fd_;
  bool& fired_;
};

}  // namespace

TaskQueue::~TaskQueue() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool TaskQueue::post(Task task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      tasks_.push_back(std::move(task));
      // The loop thread looks at the queue before it waits again.
      if (!wakePending_ && std::this_thread::get_id() != loopThread_) {
        wakePending_ = wake = true;
      }
      task = nullptr;
    }
  }
  if (task) return false;  // destroyed on return, outside the lock
  if (wake) {
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  return true;
}

base::Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return base::Error{systemError("epoll_create1")};
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const std::string error = systemError("eventfd");
    close(epollFd);
    return base::Error{error};
  }
  auto queue = std::shared_ptr<TaskQueue>(new TaskQueue(wakeFd));
  const int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timerFd < 0) {
    const std::string error = systemError("timerfd_create");
    close(epollFd);
    return base::Error{error};
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(epollFd, timerFd, std::move(queue)));
  if (base::Status s = loop->watch(wakeFd, loop->wakeHandler_.get(), kReadable); !s) {
    return base::Error{s.error()};
  }
  if (base::Status s = loop->watch(timerFd, loop->timerHandler_.get(), kReadable); !s) {
    return base::Error{s.error()};
  }
  return loop;
}

EventLoop::EventLoop(int epollFd, int timerFd, std::shared_ptr<TaskQueue> queue)
    : epollFd_(epollFd),
      timerFd_(timerFd),
      queue_(std::move(queue)),
      wakeHandler_(std::make_unique<WakeHandler>(queue_->wakeFd_)),
      timerHandler_(std::make_unique<TimerHandler>(timerFd, timersFired_)) {
  queue_->loopThread_ = std::this_thread::get_id();
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    queue_->closed_ = true;
  }
  close(timerFd_);
  close(epollFd_);
}

base::Status EventLoop::watch(int fd, IoHandler* handler, unsigned events) {
  epoll_event event = {};
  if (events & kReadable) event.events |= EPOLLIN | EPOLLRDHUP;
  if (events & kWritable) event.events |= EPOLLOUT;
  event.data.ptr = handler;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0) return {};
  // Watched already (descriptor numbers are reused): change it.
  if (errno == EEXIST && epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0) return {};
  return base::Error{systemError("epoll_ctl")};
}

void EventLoop::unwatch(int fd) {
  // ENOENT, EBADF: not watched, or closed already; nothing to undo.
  (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::runAt(Clock::time_point when, Task task) {
  const TimerId id = nextTimer_++;
  const bool earliest = timers_.empty() || when < timers_.begin()->first.first;
  timers_.emplace(std::make_pair(when, id), std::move(task));
  timerDue_.emplace(id, when);
  if (earliest) armTimer();
  return id;
}

void EventLoop::cancelTimer(TimerId id) {
  auto due = timerDue_.find(id);
  if (due == timerDue_.end()) return;
  timers_.erase(std::make_pair(due->second, id));
  timerDue_.erase(due);
  // A timerfd armed for a cancelled timer only wakes the loop once for
  // nothing.
}

void EventLoop::armTimer() {
  itimerspec spec = {};
  if (!timers_.empty()) {
    const auto at = timers_.begin()->first.first.time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Zero would disarm: a time already past is due at once.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  (void)timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::runDueTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto first = timers_.begin();
    Task task = std::move(first->second);
    timerDue_.erase(first->first.second);
    timers_.erase(first);
    runOne(task);
  }
  armTimer();
}

// Runs the tasks queued so far (not the ones they post); true when any ran.
bool EventLoop::runTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    tasks.swap(queue_->tasks_);
    queue_->wakePending_ = false;
  }
  for (Task& task : tasks) runOne(task);
  return !tasks.empty();
}

void EventLoop::run() noexcept {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    queue_->loopThread_ = std::this_thread::get_id();
  }
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  while (!stopping_.load(std::memory_order_acquire)) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(queue_->mutex_);
      pending = !queue_->tasks_.empty();
    }
    const int ready = epoll_wait(epollFd_, events, kMaxEvents, pending ? 0 : -1);
    for (int i = 0; i < ready; ++i) {
      unsigned what = 0;
      if (events[i].events & EPOLLIN) what |= kReadable;
      if (events[i].events & EPOLLOUT) what |= kWritable;
      if (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) what |= kHangUp;
      static_cast<IoHandler*>(events[i].data.ptr)->onIo(what);
    }
    if (timersFired_) {
      timersFired_ = false;
      runDueTimers();
    }
    runTasks();
  }
  // What is queued still runs; tasks it posts too. Then the queue closes.
  for (;;) {
    runTasks();
    std::lock_guard<std::mutex> lock(queue_->mutex_);
    if (queue_->tasks_.empty()) {
      queue_->closed_ = true;
      break;
    }
  }
}

void EventLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!write(queue_->wakeFd_, &one, sizeof one);
}

}  // namespace zelk::rpc
