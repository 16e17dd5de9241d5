// HTTP client figures against loopback servers: how long a cancelled
// exchange takes to end, and sequential exchanges per second over one
// kept-alive connection. Run by hand:
//   build/internal/httpclient/zelk_http_client_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_server.h"

using namespace zelk::httpclient;
using zelk::base::Context;
using zelk::httpclient::testing::isolated;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* name, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  // Truncates to a lower rank without interpolating: with 200 samples the median is index 99 (from
  // 99.5) and p99 is index 197 (from 197.01). The samples must not be empty, since size() - 1
  // would wrap around.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%-34s n=%zu  min %.0f us  median %.0f us  p99 %.0f us  max %.0f us\n", name,
              micros.size(), micros.front(), at(0.5), at(0.99), micros.back());
}

// Waits until the server has no stalled reply left from an earlier round.
void waitUnstalled(testing::TestServer& server) {
  // A stall left from the previous round could satisfy waitForStalls(1) at once, and the next
  // cancel would then come before its own exchange had stalled.
  while (server.stalledCount() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Cancels an exchange once `reached` says it is at its stage; returns the
// time from cancel() to send() returning, in microseconds.
double cancelOnce(Client& client, const std::string& url, const std::function<void()>& reached) {
  auto ctx = Context::make();
  // The worker reads the clock as soon as send() returns, so the time this thread takes to wake in
  // get() is not counted. Capturing by reference works because get() waits for the worker before
  // the locals go away.
  auto pending = std::async(std::launch::async, [&] {
    (void)client.send(*ctx, {.method = "GET", .url = url});
    return Clock::now();
  });
  reached();
  // Read before cancel(), so the cost of that call is part of the figure.
  auto cancelledAt = Clock::now();
  ctx->cancel();
  auto endedAt = pending.get();
  return std::chrono::duration<double, std::micro>(endedAt - cancelledAt).count();
}

}  // namespace

int main(int argc, char** argv) {
  // At least 10 rounds run; text that atoi reads as 0 also gives 10.
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  auto client = makeClient(isolated());

  {
    testing::TestServer server([](const testing::RecordedRequest&) {
      testing::Reply reply;
      reply.fault = testing::Fault::kStallBeforeHeaders;
      return reply;
    });
    std::vector<double> micros;
    for (int i = 0; i < iterations; ++i) {
      waitUnstalled(server);
      micros.push_back(cancelOnce(*client, server.url("/stall"), [&] { server.waitForStalls(1); }));
    }
    report("cancel while waiting for headers", micros);
  }
  {
    testing::TestServer server([](const testing::RecordedRequest&) {
      testing::Reply reply = testing::Reply::text(200, std::string(4096, 'x'));
      reply.fault = testing::Fault::kStallAfterBody;
      // The fault is set at 1000 bytes of a 4096-byte body, so the cancel meets a transfer that is
      // still incomplete.
      reply.faultAfterBytes = 1000;
      return reply;
    });
    std::vector<double> micros;
    for (int i = 0; i < iterations; ++i) {
      waitUnstalled(server);
      micros.push_back(cancelOnce(*client, server.url("/body"), [&] { server.waitForStalls(1); }));
    }
    report("cancel while reading a stalled body", micros);
  }
  {
    testing::BlockedListener listener;
    std::vector<double> micros;
    // Each round sleeps 20 ms before its cancel, so the cap of 50 keeps the sleeping to about one
    // second however many iterations are asked for.
    for (int i = 0; i < std::min(iterations, 50); ++i) {
      micros.push_back(cancelOnce(*client, listener.url("/"), [] {
        // Nothing here signals that the connect has begun; the fixed pause stands in for
        // waitForStalls.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }));
    }
    report("cancel while connecting", micros);
  }
  {
    testing::TestServer server([](const testing::RecordedRequest&) {
      return testing::Reply::text(200, R"({"secrets":{"DB_PASSWORD":"x","API_KEY":"y"}})");
    });
    auto ctx = Context::background();
    const int exchanges = iterations * 10;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto start = Clock::now();
    int done = 0;
    // The deadline is checked only between exchanges, so a slow one may run past it. The default
    // 200 iterations ask for 2000 exchanges, and done may end lower.
    for (; done < exchanges && Clock::now() < deadline; ++done) {
      auto result = client->send(*ctx, {.method = "GET", .url = server.url("/api/resolve")});
      if (!result.ok()) {
        std::fprintf(stderr, "exchange failed: %s\n", result.error().c_str());
        return 1;
      }
    }
    // Rates use done, not the target, so a run cut short still reports correctly: 2000 exchanges
    // in 0.5 s print as 4000/s and 250 us each.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-34s %d exchanges in %.2f s: %.0f/s, %.0f us each, %d connection(s)\n",
                "sequential exchanges", done, seconds, done / seconds, seconds * 1e6 / done,
                server.connectionCount());
  }
  return 0;
}
