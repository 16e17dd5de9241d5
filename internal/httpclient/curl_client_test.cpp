// The client against real servers and a real proxy on loopback.
#include "internal/httpclient/curl_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/httpclient/testing/forward_proxy.h"
#include "internal/httpclient/testing/test_ca.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {

using framework::Context;
using testing::Fault;
using testing::ForwardProxy;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCa;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A client that ignores the environment: no proxy, system trust.
ClientOptions isolated() {
  ClientOptions options;
  options.proxy = ProxyConfig{};
  options.caFile = "";
  options.caDir = "";
  return options;
}

Result get(Client& client, const std::string& url, Headers headers = {}) {
  auto ctx = Context::background();
  return client.send(*ctx, {.method = "GET", .url = url, .headers = std::move(headers)});
}

std::string header(const Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      return value;
    }
  }
  return "<absent>";
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client_ = makeClient(isolated());
};

TEST_F(ClientTest, PassesStatusHeadersAndBodyThrough) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {200, R"({"secrets":{"A":"1"}})"}, {201, "created"}, {204, ""}, {300, "choices"}, {304, ""},
      {404, "no such project"},          {500, "boom"},    {503, ""}};
  for (const auto& c : cases) {
    TestServer server([&](const RecordedRequest&) {
      Reply reply = Reply::text(c.status, c.body);
      reply.headers.emplace_back("X-Zelk-Trace", "abc");
      return reply;
    });
    ASSERT_TRUE(server.started()) << server.error();
    Result result = get(*client_, server.url("/api/resolve?env=prod&project=p"));
    ASSERT_TRUE(result.ok) << c.status << ": " << result.error;
    EXPECT_EQ(result.response.status, c.status);
    EXPECT_EQ(result.response.body, c.body) << c.status;
    EXPECT_EQ(header(result.response, "x-zelk-trace"), "abc") << c.status;
  }
}

TEST_F(ClientTest, SendsTheRequestAsGiven) {
  TestServer server;
  ASSERT_TRUE(server.started());
  Result result = get(*client_, server.url("//api/resolve?env=a+b&folder=%2Fdb&project="),
                      {{"Authorization", "Bearer t0ken"}});
  ASSERT_TRUE(result.ok) << result.error;
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "//api/resolve");
  EXPECT_EQ(request.rawQuery, "env=a+b&folder=%2Fdb&project=");
  EXPECT_EQ(request.header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(request.header("User-Agent"), kDefaultUserAgent);
  EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(request.hasHeader("Accept"));
  EXPECT_EQ(request.body, "");
}

TEST_F(ClientTest, UndoesGzip) {
  const std::string big(200000, 'z');
  for (const std::string& body : {std::string(R"({"secrets":{"K":"v"}})"), big, std::string()}) {
    TestServer server([&](const RecordedRequest&) {
      Reply reply = Reply::text(200, body);
      reply.gzip = true;
      return reply;
    });
    ASSERT_TRUE(server.started());
    Result result = get(*client_, server.url("/"));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.response.body, body);
    EXPECT_EQ(header(result.response, "Content-Encoding"), "<absent>");
  }
}

TEST_F(ClientTest, KeepsTheBytesReadBeforeABodyError) {
  struct Case {
    const char* name;
    Fault fault;
    bool gzip;
    std::string expected;
  };
  const std::string body = "0123456789abcdefghij";
  const std::vector<Case> cases = {
      {"reset", Fault::kResetAfterBody, false, "01234"},
      {"close", Fault::kCloseAfterBody, false, "01234"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const RecordedRequest&) {
      Reply reply = Reply::text(200, body);
      reply.fault = c.fault;
      reply.faultAfterBytes = 5;
      return reply;
    });
    ASSERT_TRUE(server.started());
    Result result = get(*client_, server.url("/"));
    ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
    EXPECT_EQ(result.response.status, 200) << c.name;
    EXPECT_EQ(result.response.body, c.expected) << c.name;
  }
  // A body that claims gzip but is not: the error comes while decoding.
  TestServer server([](const RecordedRequest&) {
    Reply reply = Reply::text(500, "not gzip at all");
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  });
  Result result = get(*client_, server.url("/"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.response.status, 500);
}

// Redirect chains -----------------------------------------------------------

// Serves "/hop/<n>" as a redirect to "/hop/<n-1>" (relative or absolute,
// by the query) and "/hop/0" as the end of the chain.
class RedirectServer {
 public:
  explicit RedirectServer(int status, TestServer::Options options = {})
      : server_(
            [this, status](const RecordedRequest& r) {
              int n = std::stoi(r.path.substr(5));
              if (n == 0) {
                return Reply::text(200, "end of chain " + r.rawQuery);
              }
              std::string next = "/hop/" + std::to_string(n - 1) + "?" + r.rawQuery;
              return Reply::redirect(
                  status, r.rawQuery.find("abs") != std::string::npos ? base_ + next : next);
            },
            options) {
    base_ = server_.url();
  }
  TestServer& server() { return server_; }
  std::string url(int hops, const std::string& query) {
    return base_ + "/hop/" + std::to_string(hops) + "?" + query;
  }

 private:
  std::string base_;
  TestServer server_;
};

TEST_F(ClientTest, FollowsRedirectsAsGet) {
  for (int status : {301, 302, 303, 307, 308}) {
    for (const char* kind : {"rel", "abs"}) {
      RedirectServer redirects(status);
      ASSERT_TRUE(redirects.server().started());
      Result result = get(*client_, redirects.url(3, kind), {{"Authorization", "Bearer t"}});
      ASSERT_TRUE(result.ok) << status << kind << ": " << result.error;
      EXPECT_EQ(result.response.status, 200);
      EXPECT_EQ(result.response.body, std::string("end of chain ") + kind);
      auto requests = redirects.server().requests();
      ASSERT_EQ(requests.size(), 4u) << status << kind;
      for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET") << status << kind;
        EXPECT_EQ(request.header("Authorization"), "Bearer t") << status << kind;
      }
      EXPECT_EQ(requests.back().path, "/hop/0");
    }
  }
}

TEST_F(ClientTest, OtherMethodsBecomeGetExceptOn307And308) {
  for (auto [status, expected] : std::vector<std::pair<int, const char*>>{
           {301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "DELETE"}, {308, "DELETE"}}) {
    RedirectServer redirects(status);
    auto ctx = Context::background();
    Result result = client_->send(*ctx, {.method = "DELETE", .url = redirects.url(1, "rel")});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(redirects.server().requests().back().method, expected) << status;
  }
}

TEST_F(ClientTest, StopsAtTheTenthRedirect) {
  RedirectServer redirects(302);
  Result nine = get(*client_, redirects.url(9, "rel"));
  ASSERT_TRUE(nine.ok) << nine.error;
  EXPECT_EQ(redirects.server().requestCount(), 10u);

  Result ten = get(*client_, redirects.url(10, "rel"));
  EXPECT_FALSE(ten.ok);
  // Ten requests were sent; the error names the redirect not followed.
  EXPECT_EQ(redirects.server().requestCount(), 20u);
  EXPECT_EQ(ten.error,
            "Get \"" + redirects.server().url("/hop/0?rel") + "\": stopped after 10 redirects");
}

TEST_F(ClientTest, ReturnsRedirectsThatCannotBeFollowed) {
  TestServer server([](const RecordedRequest& r) {
    if (r.path == "/no-location") {
      return Reply::text(301, "moved, but where");
    }
    if (r.path == "/multiple") {
      return Reply::redirect(300, "/elsewhere");
    }
    return Reply::redirect(302, "http://[::1");  // unparsable
  });
  Result noLocation = get(*client_, server.url("/no-location"));
  ASSERT_TRUE(noLocation.ok) << noLocation.error;
  EXPECT_EQ(noLocation.response.status, 301);
  EXPECT_EQ(noLocation.response.body, "moved, but where");

  Result multiple = get(*client_, server.url("/multiple"));
  ASSERT_TRUE(multiple.ok) << multiple.error;
  EXPECT_EQ(multiple.response.status, 300);
  EXPECT_EQ(header(multiple.response, "Location"), "/elsewhere");

  Result bad = get(*client_, server.url("/bad"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("Get \"" + server.url("/bad") +
                                "\": failed to parse Location header \"http://[::1\": ",
                            0),
            0u)
      << bad.error;
  EXPECT_EQ(server.requestCount(), 3u);
}

// Authorization across hosts: the chain is given as host names, each
// served by the same loopback server through fixed name resolution.
TEST(ClientRedirectTest, AuthorizationStaysWithTheFirstHostAndItsSubdomains) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;   // the chain; the first is requested
    std::vector<bool> authorization;  // whether each request carried it
  };
  const std::vector<Case> cases = {
      {"same host", {"zelk.test", "zelk.test"}, {true, true}},
      {"same host in other case", {"zelk.test", "ZELK.test"}, {true, true}},
      {"subdomain", {"zelk.test", "api.zelk.test", "deep.api.zelk.test"}, {true, true, true}},
      {"parent domain", {"api.zelk.test", "zelk.test"}, {true, false}},
      {"other host", {"zelk.test", "other.test"}, {true, false}},
      {"suffix that is no subdomain", {"zelk.test", "evilzelk.test"}, {true, false}},
      {"name to address", {"localhost", "127.0.0.1"}, {true, false}},
      {"address to address", {"127.0.0.1", "127.0.0.2"}, {true, false}},
      {"dropped stays dropped", {"zelk.test", "other.test", "zelk.test"}, {true, false, false}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string>& chain = c.hosts;
    std::atomic<int> firstPort{0};
    std::atomic<int> secondPort{0};
    // Every name is served by the first server, 127.0.0.2 by the second.
    auto urlOf = [&](std::size_t step) {
      int port = chain[step] == "127.0.0.2" ? secondPort.load() : firstPort.load();
      return "http://" + chain[step] + ":" + std::to_string(port) + "/" + std::to_string(step);
    };
    auto handler = [&](const RecordedRequest& r) {
      std::size_t step = std::stoul(r.path.substr(1));
      if (step + 1 >= chain.size()) {
        return Reply::text(200, "done");
      }
      return Reply::redirect(302, urlOf(step + 1));
    };
    TestServer first(handler);
    TestServer second(handler, {.address = "127.0.0.2"});
    ASSERT_TRUE(first.started()) << first.error();
    ASSERT_TRUE(second.started()) << second.error();
    firstPort = first.port();
    secondPort = second.port();
    ClientOptions options = isolated();
    for (const char* name : {"zelk.test", "ZELK.test", "api.zelk.test", "deep.api.zelk.test",
                             "other.test", "evilzelk.test"}) {
      options.resolve.push_back(std::string(name) + ":" + std::to_string(first.port()) +
                                ":127.0.0.1");
    }
    auto client = makeClient(options);
    Result result = get(*client, urlOf(0), {{"Authorization", "Bearer secret"}});
    ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
    auto requests = first.requests();
    auto more = second.requests();
    requests.insert(requests.end(), more.begin(), more.end());
    std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.path < b.path; });
    ASSERT_EQ(requests.size(), chain.size()) << c.name;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(requests[i].hasHeader("Authorization"), c.authorization[i])
          << c.name << ", request " << i;
    }
  }
}

}  // namespace
}  // namespace zelk::httpclient
