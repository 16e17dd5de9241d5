// Name lookups, with the C library's getaddrinfo wrapped in this binary:
// "*.invalid" names fail at once (no query leaves the machine) and
// "stalled-lookup.test" blocks until the test lets it go, so curl's real
// resolver thread can be caught mid-lookup.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
int gStalledLookups = 0;
bool gReleased = false;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  std::string_view name = node == nullptr ? "" : node;
  if (name.size() > 8 && name.substr(name.size() - 8) == ".invalid") {
    return EAI_NONAME;
  }
  if (name == "stalled-lookup.test") {
    std::unique_lock lock(gMutex);
    ++gStalledLookups;
    gChanged.notify_all();
    gChanged.wait_for(lock, std::chrono::seconds(10), [] { return gReleased; });
    return EAI_AGAIN;
  }
  return real(node, service, hints, result);
}

namespace zelk::httpclient {
namespace {

using base::Context;
using testing::isolated;
using Clock = std::chrono::steady_clock;

TEST(NameLookupTest, UnknownHost) {
  auto client = makeClient(isolated());
  auto ctx = base::Context::background();
  base::Result<Response> result =
      client->send(*ctx, {.method = "GET", .url = "http://zelk.invalid/api/resolve"});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Get \"http://zelk.invalid/api/resolve\": dial tcp: lookup zelk.invalid: no such host");
}

TEST(NameLookupTest, CancelledDuringTheLookup) {
  auto client = makeClient(isolated());
  auto ctx = base::Context::make();
  const std::string url = "http://stalled-lookup.test:8200/api/resolve";
  auto pending = std::async(std::launch::async, [&] {
    base::Result<Response> result = client->send(*ctx, {.method = "GET", .url = url});
    return std::make_pair(result, Clock::now());
  });
  {
    std::unique_lock lock(gMutex);
    ASSERT_TRUE(
        gChanged.wait_for(lock, std::chrono::seconds(5), [] { return gStalledLookups > 0; }));
  }
  auto cancelledAt = Clock::now();
  ctx->cancel();
  auto [result, endedAt] = pending.get();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Get \"" + url + "\": context canceled");
  // The lookup thread is still blocked: the exchange did not wait for it.
  EXPECT_LT(endedAt - cancelledAt, std::chrono::seconds(1));
  {
    std::lock_guard lock(gMutex);
    gReleased = true;
    gChanged.notify_all();
  }
}

}  // namespace
}  // namespace zelk::httpclient
