#include "internal/httpclient/http_client.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace zelk::httpclient {

base::Result<Response> Client::send(const base::Context& ctx, const Request& request) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<base::Result<Response>> result;
  } waiter;
  // `ctx` outlives the exchange, which ends before this returns: no owner.
  std::shared_ptr<const base::Context> unowned(std::shared_ptr<void>(), &ctx);
  start(std::move(unowned), request, [&waiter](base::Result<Response> result) {
    std::lock_guard lock(waiter.mutex);
    waiter.result = std::move(result);
    // Under the lock: the waiter cannot return (and free `waiter`) before.
    waiter.ended.notify_one();
  });
  std::unique_lock lock(waiter.mutex);
  waiter.ended.wait(lock, [&] { return waiter.result.has_value(); });
  return std::move(*waiter.result);
}

}  // namespace zelk::httpclient
