// Cancellation context of one call being served.
//
// The server makes one per protocol call; StopProvider and the client's own
// cancellation end it. Code that blocks (an HTTP exchange) registers a
// callback that aborts its wait. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zelk::framework {

class Context {
 public:
  // Unregisters its callback when destroyed; waits if the callback is
  // running on another thread at that moment.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<Context> context, std::uint64_t id);
    std::shared_ptr<Context> context_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<Context> make();
  // A context that is never cancelled (tests, background work).
  static std::shared_ptr<Context> background() { return make(); }

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Cancels once; later calls do nothing. Runs every registered callback.
  void cancel();
  // Runs `callback` on cancellation; at once, on this thread, when already
  // cancelled.
  Registration onCancel(std::function<void()> callback);

  // Text of the cancellation error, as shown in diagnostics.
  static constexpr const char* kCancelledText = "context canceled";

 private:
  Context() = default;
  void remove(std::uint64_t id);

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::weak_ptr<Context> self_;
};

}  // namespace zelk::framework
