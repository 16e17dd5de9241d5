// The client against servers that misbehave: every answer belongs to its
// own request, memory stays bounded, and malformed answers are refused.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/httpclient/body_reader.h"
#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/bombs.h"
#include "internal/httpclient/testing/hostile_server.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_ca.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {
// What an exchange ends with: the response, or the error text.
using Outcome = base::Result<Response>;

using base::Context;
using testing::HostileServer;
using testing::isolated;
using testing::resolveAnswerFor;
using namespace std::chrono_literals;

Outcome get(Client& client, const std::string& url,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto ctx = base::Context::background();
  return client.send(*ctx, {.method = "GET", .url = url, .headers = std::move(headers)});
}

std::string resolveUrl(const HostileServer& server, const std::string& kase,
                       const std::string& project) {
  return server.endpoint(kase) + "/api/resolve?env=e&project=" + project;
}

TEST(HostileResponseTest, EveryReadGetsTheAnswerToItsOwnRequest) {
  HostileServer server;
  ASSERT_TRUE(server.started()) << server.error();
  struct Case {
    const char* kase;
    bool truncated;  // each answer is cut to its first 5 bytes
  };
  const Case cases[] = {
      {"duplicate", false},    {"idle-408", false},    {"idle-408-open", false},
      {"408-on-reuse", false}, {"short-length", true},
  };
  for (const Case& c : cases) {
    auto client = makeClient(isolated());
    // The copy or the 408 comes once the client has read the answer, and
    // sits on the idle connection when the next request goes.
    const std::string endpoint = server.endpoint(c.kase, 20ms);
    for (const char* project : {"A", "B", "C", "D"}) {
      base::Result<Response> result =
          get(*client, endpoint + "/api/resolve?env=e&project=" + project);
      ASSERT_TRUE(result.ok()) << c.kase << " " << project << ": " << result.error();
      EXPECT_EQ(result->status, 200) << c.kase << " " << project;
      const std::string want = resolveAnswerFor(project);
      EXPECT_EQ(result->body, c.truncated ? want.substr(0, 5) : want) << c.kase << " " << project;
      ASSERT_TRUE(server.waitForQuiet(5s)) << c.kase;
    }
  }
}

TEST(HostileResponseTest, BoundsAndRefusesWhatCannotBeTaken) {
  HostileServer server;
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(isolated());
  const std::string limit = "response body larger than the limit of 64 MiB";
  struct Case {
    const char* kase;
    std::string error;  // the cause after `Get "<url>": `; "" when answered
  };
  const std::string answerLength = std::to_string(resolveAnswerFor("P").size());
  const Case cases[] = {
      {"bad-status", "malformed HTTP status code \"200x\""},
      {"two-lengths", "http: message cannot contain multiple Content-Length headers; got [\"" +
                          answerLength + "\" \"" +
                          std::to_string(resolveAnswerFor("P").size() + 1) + "\"]"},
      {"endless-headers", "net/http: server response headers exceeded 307200 bytes; aborted"},
      {"long-header-line", "net/http: server response header line exceeded 102400 bytes; aborted"},
      {"gzip-bomb", limit + " (after gzip decoding)"},
      {"over-limit", limit},
      {"endless", limit},
      {"endless-chunked", limit},
  };
  for (const Case& c : cases) {
    const std::string url = resolveUrl(server, c.kase, "P");
    base::Result<Response> result = get(*client, url);
    EXPECT_FALSE(result.ok()) << c.kase;
    EXPECT_EQ(result.error(), "Get \"" + url + "\": " + c.error) << c.kase;
  }
}

TEST(HostileResponseTest, DecodesOnlyGzip) {
  HostileServer server;
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(isolated());
  const struct {
    const char* coding;
    const std::string& bomb;
  } cases[] = {
      {"deflate", testing::deflateBomb(testing::kBombBytes)},
      {"zstd", testing::zstdBomb(testing::kBombBytes)},
      {"br", testing::brotliBomb(testing::kBombBytes)},
  };
  for (const auto& c : cases) {
    base::Result<Response> result =
        get(*client, resolveUrl(server, std::string(c.coding) + "-bomb", "P"));
    ASSERT_TRUE(result.ok()) << c.coding << ": " << result.error();
    EXPECT_EQ(result->body.size(), c.bomb.size()) << c.coding;
    EXPECT_TRUE(result->body == c.bomb) << c.coding;
  }
}

TEST(HostileResponseTest, ReadsLittleOfARedirectBodyAndFollows) {
  HostileServer server;
  ASSERT_TRUE(server.started()) << server.error();
  auto client = makeClient(isolated());
  base::Result<Response> result = get(*client, resolveUrl(server, "endless-redirect", "P"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, resolveAnswerFor("P"));
}

TEST(HostileResponseTest, SaysWhatIsTooLargeToSend) {
  testing::TestServer server;
  ASSERT_TRUE(server.started());
  auto client = makeClient(isolated());
  const std::string longUrl = server.url("/x?q=" + std::string(2000000, 'a'));
  base::Result<Response> result = get(*client, longUrl);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("\": request URL too long (" + std::to_string(longUrl.size()) +
                                " bytes; the URL and headers of a request may take at most "
                                "1000000 bytes)"),
            std::string::npos);

  const std::string token(2000000, 't');
  result = get(*client, server.url("/x"), {{"Authorization", "Bearer " + token}});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("request header \"Authorization\" too long"), std::string::npos)
      << result.error().substr(0, 300);
  EXPECT_EQ(result.error().find("tttttttt"), std::string::npos);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HostileResponseTest, EscapesThePathAsWritten) {
  testing::TestServer server;
  ASSERT_TRUE(server.started());
  auto client = makeClient(isolated());
  struct Case {
    std::string path;  // as given
    std::string sent;  // on the request line
  };
  const Case cases[] = {
      {"/a b/api/resolve", "/a%20b/api/resolve"},
      {"/q\"|\\{}<>^`/api/resolve", "/q%22%7C%5C%7B%7D%3C%3E%5E%60/api/resolve"},
      {"/caf\xC3\xA9/api/resolve", "/caf%C3%A9/api/resolve"},
      // Valid as written: left alone, lower-case escapes included.
      {"/caf%c3%a9/a;b=c,d@e/api/resolve", "/caf%c3%a9/a;b=c,d@e/api/resolve"},
      // Escaped anew as a whole once one byte needs it.
      {"/x%2Fy z/api/resolve", "/x/y%20z/api/resolve"},
  };
  for (const Case& c : cases) {
    base::Result<Response> result = get(*client, server.url(c.path + "?env=e"));
    ASSERT_TRUE(result.ok()) << c.path << ": " << result.error();
    EXPECT_EQ(server.requests().back().target, c.sent + "?env=e") << c.path;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Memory runs out while an endless body is read: the read fails, the
// process lives on. (Not under sanitizers: they reserve address space and
// treat a failed allocation as fatal.)
// Exits 0 when the read ended in the out-of-memory error.
[[noreturn]] void readEndlessBodyWithLittleMemory(const std::string& url) {
  auto client = makeClient(isolated());
  // Room for the client but not for a body near its limit.
  std::ifstream status("/proc/self/status");
  std::string line;
  long vmKiB = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stol(line.substr(7));
  }
  const rlim_t bytes = static_cast<rlim_t>(vmKiB) * 1024 + (48u << 20);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
  base::Result<Response> result = get(*client, url);
  const bool expected =
      !result.ok() && result.error().ends_with(": out of memory while reading the response body");
  if (!expected)
    std::fprintf(stderr, "read ended: ok=%d %s\n", result.ok(), result.error().c_str());
  std::_Exit(expected ? 0 : 1);
}

TEST(HostileResponseDeathTest, OutOfMemoryInABodyIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HostileServer server;
  ASSERT_TRUE(server.started()) << server.error();
  EXPECT_EXIT(readEndlessBodyWithLittleMemory(resolveUrl(server, "endless", "P")),
              ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace zelk::httpclient

namespace zelk::httpclient {
namespace {

// The check for stale connections must not take TLS records that arrive
// after the handshake (session tickets) for an unasked answer.
TEST(HostileResponseTest, KeepsReusingAHealthyTlsConnection) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  testing::TestServer server(nullptr,
                             {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  ASSERT_TRUE(server.started()) << server.error();
  ClientOptions options = isolated();
  options.caFile = ca.caFile();
  auto client = makeClient(options);
  for (int i = 0; i < 5; ++i) {
    base::Result<Response> result = get(*client, server.url("/" + std::to_string(i)));
    ASSERT_TRUE(result.ok()) << result.error();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.connectionCount(), 1);
}

}  // namespace
}  // namespace zelk::httpclient
