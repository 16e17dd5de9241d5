// Which connection a read runs on, when the kernel hands out the same local
// port for connections to different destinations: in a private network
// namespace with a handful of ephemeral ports, reads spread over several
// servers must all succeed (none of them taken for idle and shut down).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Moves the calling thread (and the threads it starts from now on) into a
// network namespace of its own, with loopback up; "" when done, else why
// not.
std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("no private network namespace here: unshare: ") + std::strerror(errno);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return up ? "" : "cannot bring loopback up in the namespace";
}

// Limits the ephemeral ports of the calling thread's network namespace to
// `ports` ("low high"); "" when done.
std::string narrowEphemeralPorts(const char* ports) {
  int range = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
  const bool limited = range >= 0 && ::write(range, ports, std::strlen(ports)) ==
                                         static_cast<ssize_t>(std::strlen(ports));
  if (range >= 0) ::close(range);
  if (!limited) return "cannot narrow the ephemeral port range in the namespace";
  return "";
}

TEST(ConnectionIdentityTest, ReadsToSeveralServersSharingLocalPortsAllSucceed) {
  constexpr int kServers = 4;
  constexpr int kReads = 400;
  constexpr int kWorkers = 8;
  std::string skipped;
  std::vector<std::string> failures;
  std::mutex mutex;
  // Everything that touches the network runs on this thread or on threads
  // it starts, inside the namespace; the test's own thread stays outside.
  std::thread isolated([&] {
    skipped = enterPrivateNetwork();
    if (!skipped.empty()) return;
    std::vector<std::unique_ptr<TestServer>> servers;
    for (int i = 0; i < kServers; ++i) {
      servers.push_back(std::make_unique<TestServer>([i](const RecordedRequest& r) {
        Reply reply = Reply::text(200, std::to_string(i) + r.path);
        // Long enough that reads overlap and connections go idle in turn.
        reply.pieceSize = 4;
        reply.pause = std::chrono::milliseconds(1);
        return reply;
      }));
      if (!servers.back()->started()) {
        std::lock_guard lock(mutex);
        failures.push_back("server: " + servers.back()->error());
        return;
      }
    }
    // The servers' ports are taken; the client's connections now share a
    // dozen local ports between four destinations.
    if (std::string narrowed = narrowEphemeralPorts("40000 40011"); !narrowed.empty()) {
      std::lock_guard lock(mutex);
      failures.push_back(narrowed);
      return;
    }
    auto client = makeClient(testing::isolated());
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < kReads; i = next++) {
          const int server = i % kServers;
          const std::string path = "/read/" + std::to_string(i);
          auto ctx = base::Context::background();
          base::Result<Response> result =
              client->send(*ctx, {.method = "GET", .url = servers[server]->url(path)});
          std::string failure;
          if (!result.ok()) {
            failure = result.error();
          } else if (result->body != std::to_string(server) + path) {
            failure = path + ": got " + result->body;
          }
          if (!failure.empty()) {
            std::lock_guard lock(mutex);
            failures.push_back(failure);
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
  });
  isolated.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kReads
                                << " reads failed, first: " << failures.front();
}

}  // namespace
}  // namespace zelk::httpclient
