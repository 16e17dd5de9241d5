// The connection pool's promise, seen from the process's descriptors: after
// a burst no more than the per-host limit of idle connections stays open,
// and an idle connection is closed once its idle time is up, with no
// further read to make it happen.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sockets this process holds open.
int openSockets() {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* entry = ::readdir(fds)) {
    struct stat info {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ++count;
  }
  ::closedir(fds);
  return count;
}

// The client's connections: the sockets the process holds, less the ones
// open before the client had any (its own wakeup pair among them) and the
// server's side of each connection.
int clientSockets(int baseline, const TestServer& server) {
  return openSockets() - baseline - server.openConnectionCount();
}

// Waits until the client holds at most `limit` sockets; the count then.
int waitForClientSockets(int limit, int baseline, const TestServer& server,
                         std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  int count = clientSockets(baseline, server);
  while (count > limit && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    count = clientSockets(baseline, server);
  }
  return count;
}

TEST(PoolLimitsTest, ABurstLeavesAtMostTwoIdleConnectionsPerHost) {
  constexpr int kReads = 120;
  std::atomic<int> waiting{0};
  TestServer server([&](const RecordedRequest&) {
    // Every read holds its connection until all have one.
    ++waiting;
    const auto until = Clock::now() + 10s;
    while (waiting < kReads && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return Reply::text(200, "ok");
  });
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(testing::isolated());
  const int baseline = openSockets();
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kReads; ++i) {
    readers.emplace_back([&] {
      auto ctx = base::Context::background();
      if (!client->send(*ctx, {.method = "GET", .url = server.url("/x")}).ok()) ++failed;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(server.connectionCount(), kReads / 2);
  const auto idleFrom = Clock::now();
  const int left = waitForClientSockets(2, baseline, server, 20s);
  EXPECT_LE(left, 2);
  ::testing::Test::RecordProperty(
      "ms_to_two_sockets",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleFrom).count()));
}

TEST(PoolLimitsTest, AnIdleConnectionIsClosedWhenItsTimeIsUp) {
  TestServer server;
  ASSERT_TRUE(server.started()) << server.error();
  ClientOptions options = testing::isolated();
  options.maxIdleTime = 1s;
  auto client = makeClient(options);
  const int baseline = openSockets();
  auto ctx = base::Context::background();
  ASSERT_TRUE(client->send(*ctx, {.method = "GET", .url = server.url("/x")}).ok());
  EXPECT_EQ(clientSockets(baseline, server), 1);
  EXPECT_EQ(waitForClientSockets(0, baseline, server, 20s), 0);
  EXPECT_TRUE(server.waitForOpenConnections(0));
}

}  // namespace
}  // namespace zelk::httpclient
