// Name lookups in the static build, where curl resolves with c-ares: a DNS
// server on loopback answers "no such name" for *.invalid and never answers
// for stalled-lookup.test, so no query leaves the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"

namespace zelk::httpclient {
namespace {

using base::Context;
using testing::isolated;
using Clock = std::chrono::steady_clock;

// The dotted query name of a DNS message; "" when malformed.
std::string queryName(const unsigned char* message, size_t size) {
  std::string name;
  // The question starts after the 12-byte DNS header, as length-prefixed labels: 4 "zelk" at
  // offset 12, 7 "invalid" at 17 and the closing zero at 25 give "zelk.invalid".
  for (size_t at = 12; at < size;) {
    const size_t length = message[at];
    if (length == 0) return name;
    // A label holds at most 63 bytes, so a compression pointer (0xC0 and up) is refused here too.
    // The second test keeps append() inside the datagram.
    if (length > 63 || at + 1 + length > size) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(message + at + 1), length);
    at += 1 + length;
  }
  // The data ran out before the zero byte that closes a name.
  return "";
}

// Answers queries on its own thread from construction to destruction. A failed setup starts no
// thread and leaves port() at 0, which the tests check first.
class LoopbackDns {
 public:
  LoopbackDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0, so the kernel picks a free one and getsockname() reads it
    // back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last: serve() uses fd_, which must be set by then.
    thread_ = std::thread([this]() noexcept { serve(); });
  }
  ~LoopbackDns() {
    // The order matters: the thread must have left serve() before the socket it polls is closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int stalledQueries() const { return stalled_; }

 private:
  void serve() noexcept {
    unsigned char message[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for stop_ to be noticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd_, message, sizeof message, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      // Also covers the -1 of a failed read, before n is cast to an unsigned size.
      if (n < 12) continue;
      // A prefix match, so the name still counts when a search domain is appended to it.
      if (queryName(message, static_cast<size_t>(n)).rfind("stalled-lookup.test", 0) == 0) {
        ++stalled_;
        continue;
      }
      message[2] |= 0x80;  // a response,
      message[3] = 0x83;   // recursion available, NXDOMAIN; the question kept
      ::sendto(fd_, message, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Shared between the serving thread and the test's thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> stalled_{0};
  std::thread thread_;
};

ClientOptions through(const LoopbackDns& dns) {
  ClientOptions options = isolated();
  options.dnsServers = dns.servers();
  return options;
}

TEST(CaresLookupTest, UnknownHost) {
  LoopbackDns dns;
  ASSERT_NE(dns.port(), 0);
  auto client = makeClient(through(dns));
  auto ctx = base::Context::background();
  base::Result<Response> result =
      client->send(*ctx, {.method = "GET", .url = "http://zelk.invalid/api/resolve"});
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Get \"http://zelk.invalid/api/resolve\": dial tcp: lookup zelk.invalid: no such host");
}

TEST(CaresLookupTest, CancelledDuringTheLookup) {
  LoopbackDns dns;
  ASSERT_NE(dns.port(), 0);
  auto client = makeClient(through(dns));
  auto ctx = base::Context::make();
  const std::string url = "http://stalled-lookup.test:8200/api/resolve";
  auto pending = std::async(std::launch::async, [&] {
    base::Result<Response> result = client->send(*ctx, {.method = "GET", .url = url});
    // The end is timed on this thread, so a late wake-up of the test's thread does not count
    // against the client.
    return std::make_pair(result, Clock::now());
  });
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Cancelling before a query has arrived could end the request before its lookup began, and would
  // not test the lookup.
  while (dns.stalledQueries() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(dns.stalledQueries(), 0) << "the lookup never reached the server";
  auto cancelledAt = Clock::now();
  ctx->cancel();
  auto [result, endedAt] = pending.get();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Get \"" + url + "\": context canceled");
  // The server stays silent, so a prompt end has to come from the cancellation and not from an
  // answer.
  EXPECT_LT(endedAt - cancelledAt, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zelk::httpclient
