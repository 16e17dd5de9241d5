#include "internal/base/context.h"

#include <utility>

namespace zelk::base {

Context::Registration::Registration(std::shared_ptr<Context> context, std::uint64_t id)
    : context_(std::move(context)), id_(id) {}

Context::Registration::Registration(Registration&& other) noexcept
    : context_(std::move(other.context_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (context_) context_->remove(id_);
    context_ = std::move(other.context_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (context_) context_->remove(id_);
}

std::shared_ptr<Context> Context::make() {
  std::shared_ptr<Context> context(new Context());
  context->self_ = context;
  return context;
}

void Context::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
  }
  // Callbacks run one at a time outside the lock, so one may unregister
  // itself or others; a Registration destroyed on another thread waits for
  // the callback it names to return.
  while (true) {
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (callbacks_.empty()) {
        runningId_ = 0;
        break;
      }
      auto first = callbacks_.begin();
      runningId_ = first->first;
      runningThread_ = std::this_thread::get_id();
      callback = std::move(first->second);
      callbacks_.erase(first);
    }
    try {
      callback();
    } catch (...) {
      // A callback only aborts a wait; its failure has nowhere to go.
    }
    callback = nullptr;  // release captures before the Registration may proceed
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runningId_ = 0;
    }
    idle_.notify_all();
  }
}

Context::Registration Context::onCancel(std::function<void()> callback) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      const std::uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(callback));
      return Registration(std::const_pointer_cast<Context>(self_.lock()), id);
    }
  }
  try {
    if (callback) callback();
  } catch (...) {
  }
  return Registration();
}

void Context::remove(std::uint64_t id) const {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (callbacks_.erase(id) > 0) return;
  if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
    idle_.wait(lock, [&] { return runningId_ != id; });
  }
}

}  // namespace zelk::base
