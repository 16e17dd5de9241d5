// A transfer thread that ends on an error (memory running out) leaves no
// read waiting: the reads it held and every later one end with an error.
//
// A binary of its own: it replaces operator new, to make the first
// allocation of the one thread started while armed fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_server.h"

namespace {

std::atomic<bool> armed{false};
thread_local bool allocatedBefore = false;

}  // namespace

// While armed, a thread's first allocation ever fails (once); threads that
// allocated before are left alone.
void* operator new(std::size_t size) {
  const bool first = !allocatedBefore;
  allocatedBefore = true;
  if (first && armed.exchange(false)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair of the operator new above, which takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zelk::httpclient {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

// Starts a read and waits for its end (at most `limit`); nullopt if it
// never ended.
std::optional<base::Result<Response>> readWithin(Client& client, const std::string& url,
                                                 std::chrono::seconds limit) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<base::Result<Response>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  client.start(base::Context::background(), {.method = "GET", .url = url},
               [outcome](base::Result<Response> result) {
                 std::lock_guard lock(outcome->mutex);
                 outcome->result = std::move(result);
                 outcome->ended.notify_all();
               });
  std::unique_lock lock(outcome->mutex);
  outcome->ended.wait_for(lock, limit, [&] { return outcome->result.has_value(); });
  return outcome->result;
}

TEST(LoopFailureTest, ReadsEndWithAnErrorWhenTheTransferThreadFails) {
  TestServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // The client's loop thread is the only thread started while armed; its
  // first allocation is the one that takes in the first read.
  armed = true;
  std::shared_ptr<Client> client = makeClient(testing::isolated());
  const std::string expected =
      "Get \"" + server.url("/x") + "\": net/http: the client's transfer thread failed";
  for (int i = 0; i < 2; ++i) {  // the one it held, then a later one
    auto result = readWithin(*client, server.url("/x"), 30s);
    ASSERT_TRUE(result.has_value()) << "read " << i << " never ended";
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), expected);
  }
  EXPECT_FALSE(armed);
}

}  // namespace
}  // namespace zelk::httpclient
