// Cancellation context of one call being served.
//
// The server makes one per protocol call; StopProvider and the client's own
// cancellation end it. Code that blocks (an HTTP exchange) registers a
// callback that aborts its wait. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace zelk::base {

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
  // Runs `callback` on cancellation, on the cancelling thread; at once, on
  // this thread, when already cancelled (the Registration is then empty).
  // Callbacks must not throw; an exception from one is swallowed. A callback
  // may destroy its own Registration.
  Registration onCancel(std::function<void()> callback) const;

  // Where the framework's trace messages for this call go ("Calling provider
  // defined DataSource Read"); nowhere by default. Set it before the
  // context is shared with other threads.
  using Tracer = std::function<void(std::string_view message)>;
  void setTracer(Tracer tracer) { tracer_ = std::move(tracer); }
  void trace(std::string_view message) const {
    if (tracer_) tracer_(message);
  }

  // Text of the cancellation error, as shown in diagnostics.
  static constexpr const char* kCancelledText = "context canceled";

 private:
  Context() = default;
  void remove(std::uint64_t id) const;

  std::atomic<bool> cancelled_{false};
  Tracer tracer_;
  mutable std::mutex mutex_;              // guards the members below
  mutable std::condition_variable idle_;  // signalled when a callback returns
  mutable std::uint64_t nextId_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
  mutable std::uint64_t runningId_ = 0;  // callback being run by cancel(), 0 if none
  mutable std::thread::id runningThread_;
  std::weak_ptr<Context> self_;
};

}  // namespace zelk::base
