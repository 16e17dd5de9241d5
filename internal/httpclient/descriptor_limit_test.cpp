// A read when the process has no descriptor left for a socket says so, in
// the words of the system call that failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Takes every descriptor below a lowered soft limit for its lifetime; the
// limit and the descriptors are given back afterwards.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (highest < 0) return;
    ::close(highest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~NoFreeDescriptors() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  bool ok() const { return lowered_ && full_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> held_;
};

TEST(DescriptorLimitTest, NoSocketLeftSaysTooManyOpenFiles) {
  TestServer server([](const RecordedRequest&) {
    Reply reply = Reply::text(200, "ok");
    reply.headers = {{"Connection", "close"}};  // nothing pooled to reuse
    return reply;
  });
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(testing::isolated());
  auto ctx = base::Context::background();
  // The client's own set-up (its loop, a handle's resolver) is done before
  // the descriptors run out.
  ASSERT_TRUE(client->send(*ctx, {.method = "GET", .url = server.url("/warm")}).ok());
  ASSERT_TRUE(server.waitForOpenConnections(0));
  base::Result<Response> result = base::Error{};
  {
    NoFreeDescriptors exhausted;
    ASSERT_TRUE(exhausted.ok());
    result = client->send(*ctx, {.method = "GET", .url = server.url("/x")});
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Get \"" + server.url("/x") + "\": dial tcp " + server.hostPort() +
                                ": socket: too many open files");
  // Descriptors back: reads work again.
  EXPECT_TRUE(client->send(*ctx, {.method = "GET", .url = server.url("/y")}).ok());
}

}  // namespace
}  // namespace zelk::httpclient
