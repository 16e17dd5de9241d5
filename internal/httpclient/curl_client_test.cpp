// The client against real servers and a real proxy on loopback.
#include "internal/httpclient/curl_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/httpclient/testing/forward_proxy.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/socket_io.h"
#include "internal/httpclient/testing/test_ca.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {
// What an exchange ends with: the response, or the error text.
using Outcome = base::Result<Response>;

using base::Context;
using testing::Fault;
using testing::ForwardProxy;
using testing::isolated;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCa;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

Outcome get(Client& client, const std::string& url, Headers headers = {}) {
  auto ctx = base::Context::background();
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
    base::Result<Response> result = get(*client_, server.url("/api/resolve?env=prod&project=p"));
    ASSERT_TRUE(result.ok()) << c.status << ": " << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body) << c.status;
    EXPECT_EQ(header(result.value(), "x-zelk-trace"), "abc") << c.status;
  }
}

TEST_F(ClientTest, SendsTheRequestAsGiven) {
  TestServer server;
  ASSERT_TRUE(server.started());
  base::Result<Response> result =
      get(*client_, server.url("//api/resolve?env=a+b&folder=%2Fdb&project="),
          {{"Authorization", "Bearer t0ken"}});
  ASSERT_TRUE(result.ok()) << result.error();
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

// Requests on one client share curl's handles; nothing of one request may
// reach the next: method, headers, encoding, a fresh-connection demand.
TEST_F(ClientTest, SettingsOfOneRequestNeverReachTheNext) {
  TestServer server([](const RecordedRequest& r) { return Reply::text(200, "body of " + r.path); });
  ASSERT_TRUE(server.started()) << server.error();
  auto ctx = Context::background();
  struct Step {
    Request request;
    std::string wantMethod;
    std::string wantBody;
  };
  const std::vector<Step> steps = {
      {{.method = "HEAD", .url = server.url("/head")}, "HEAD", ""},
      {{.method = "GET", .url = server.url("/a")}, "GET", "body of /a"},
      {{.method = "DELETE", .url = server.url("/del"), .headers = {{"Authorization", "Bearer x"}}},
       "DELETE",
       "body of /del"},
      {{.method = "GET", .url = server.url("/b"), .headers = {{"Accept-Encoding", "identity"}}},
       "GET",
       "body of /b"},
      {{.method = "GET", .url = server.url("/c")}, "GET", "body of /c"},
  };
  for (const auto& step : steps) {
    base::Result<Response> result = client_->send(*ctx, step.request);
    ASSERT_TRUE(result.ok()) << step.request.url << ": " << result.error();
    EXPECT_EQ(result->body, step.wantBody) << step.request.url;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(requests[i].method, steps[i].wantMethod) << i;
  }
  EXPECT_FALSE(requests[4].hasHeader("Authorization"));
  EXPECT_EQ(requests[3].header("Accept-Encoding"), "identity");
  EXPECT_EQ(requests[4].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(requests[4].header("User-Agent"), kDefaultUserAgent);
  EXPECT_EQ(server.connectionCount(), 1);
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
    base::Result<Response> result = get(*client_, server.url("/"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->body, body);
    EXPECT_EQ(header(result.value(), "Content-Encoding"), "<absent>");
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
    base::Result<Response> result = get(*client_, server.url("/"));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result->status, 200) << c.name;
    EXPECT_EQ(result->body, c.expected) << c.name;
  }
  // A body that claims gzip but is not: the error comes while decoding.
  TestServer server([](const RecordedRequest&) {
    Reply reply = Reply::text(500, "not gzip at all");
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  });
  base::Result<Response> result = get(*client_, server.url("/"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 500);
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
      base::Result<Response> result =
          get(*client_, redirects.url(3, kind), {{"Authorization", "Bearer t"}});
      ASSERT_TRUE(result.ok()) << status << kind << ": " << result.error();
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, std::string("end of chain ") + kind);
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
    auto ctx = base::Context::background();
    base::Result<Response> result =
        client_->send(*ctx, {.method = "DELETE", .url = redirects.url(1, "rel")});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(redirects.server().requests().back().method, expected) << status;
  }
}

TEST_F(ClientTest, StopsAtTheTenthRedirect) {
  RedirectServer redirects(302);
  base::Result<Response> nine = get(*client_, redirects.url(9, "rel"));
  ASSERT_TRUE(nine.ok()) << nine.error();
  EXPECT_EQ(redirects.server().requestCount(), 10u);

  base::Result<Response> ten = get(*client_, redirects.url(10, "rel"));
  EXPECT_FALSE(ten.ok());
  // Ten requests were sent; the error names the redirect not followed.
  EXPECT_EQ(redirects.server().requestCount(), 20u);
  EXPECT_EQ(ten.error(),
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
  base::Result<Response> noLocation = get(*client_, server.url("/no-location"));
  ASSERT_TRUE(noLocation.ok()) << noLocation.error();
  EXPECT_EQ(noLocation->status, 301);
  EXPECT_EQ(noLocation->body, "moved, but where");

  base::Result<Response> multiple = get(*client_, server.url("/multiple"));
  ASSERT_TRUE(multiple.ok()) << multiple.error();
  EXPECT_EQ(multiple->status, 300);
  EXPECT_EQ(header(multiple.value(), "Location"), "/elsewhere");

  base::Result<Response> bad = get(*client_, server.url("/bad"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Get \"" + server.url("/bad") +
                                  "\": failed to parse Location header \"http://[::1\": ",
                              0),
            0u)
      << bad.error();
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
    base::Result<Response> result = get(*client, urlOf(0), {{"Authorization", "Bearer secret"}});
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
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

// Send failures --------------------------------------------------------------

TEST_F(ClientTest, DescribesSendFailures) {
  const int closed = testing::closedLoopbackPort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/api/resolve?env=e";
  TestServer server([](const RecordedRequest& r) {
    Reply reply;
    reply.fault = r.path == "/reset" ? Fault::kResetBeforeHeaders : Fault::kCloseBeforeHeaders;
    return reply;
  });
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Headers headers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"connection refused",
       "GET",
       refused,
       {},
       "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
      {"password masked",
       "GET",
       "http://user:hunter2@127.0.0.1:" + std::to_string(closed) + "/x",
       {},
       "Get \"http://user:***@127.0.0.1:" + std::to_string(closed) +
           "/x\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"unsupported scheme",
       "GET",
       "ftp://127.0.0.1/api/resolve",
       {},
       "Get \"ftp://127.0.0.1/api/resolve\": unsupported protocol scheme \"ftp\""},
      {"no scheme",
       "GET",
       "zelk.example.com/api/resolve?env=e",
       {},
       "Get \"zelk.example.com/api/resolve?env=e\": unsupported protocol scheme \"\""},
      {"host and port, no scheme",
       "GET",
       "localhost:8200/api/resolve",
       {},
       "Get \"localhost:8200/api/resolve\": unsupported protocol scheme \"localhost\""},
      {"missing host",
       "GET",
       "http:///api/resolve",
       {},
       "Get \"http:///api/resolve\": http: no Host in request URL"},
      {"newline in a header value",
       "GET",
       server.url("/x"),
       {{"Authorization", "Bearer s3cr3t\n"}},
       "Get \"" + server.url("/x") +
           "\": net/http: invalid header field value for \"Authorization\""},
      {"control byte in a header value",
       "GET",
       server.url("/x"),
       {{"Authorization",
         "Bearer s3\x01"
         "cr3t"}},
       "Get \"" + server.url("/x") +
           "\": net/http: invalid header field value for \"Authorization\""},
      {"bad header name",
       "GET",
       server.url("/x"),
       {{"Bad Name", "v"}},
       "Get \"" + server.url("/x") + "\": net/http: invalid header field name \"Bad Name\""},
      {"method word",
       "POST",
       refused,
       {},
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
      {"server closes before answering",
       "GET",
       server.url("/close"),
       {},
       "Get \"" + server.url("/close") + "\": EOF"},
  };
  for (const auto& c : cases) {
    auto ctx = base::Context::background();
    base::Result<Response> result =
        client_->send(*ctx, {.method = c.method, .url = c.url, .headers = c.headers});
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(result.error().find("hunter2"), std::string::npos) << c.name;
    EXPECT_EQ(result.error().find("s3cr3t"), std::string::npos) << c.name;
  }
  // Headers are checked before anything is sent; a tab is allowed.
  EXPECT_EQ(server.requestCount(), 1u);
  base::Result<Response> tab = get(*client_, server.url("/reset"), {{"X-Tab", "a\tb"}});
  EXPECT_FALSE(tab.ok());
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(tab.error().rfind("Get \"" + server.url("/reset") + "\": ", 0), 0u) << tab.error();
}

// TLS ------------------------------------------------------------------------

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

ClientOptions trustFromEnvironment() {
  ClientOptions options = isolated();
  options.caFile.reset();
  options.caDir.reset();
  return options;
}

TEST(ClientTlsTest, TrustsACaGivenThroughSslCertFileOrDir) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  TestServer server(nullptr, {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  ASSERT_TRUE(server.started()) << server.error();
  for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    std::shared_ptr<Client> client;
    {
      EnvVar env(variable,
                 variable == std::string("SSL_CERT_FILE") ? ca.caFile() : ca.caDirectory());
      client = makeClient(trustFromEnvironment());  // reads the variable now
    }
    for (const std::string& url : {server.url("/a"), server.urlFor("localhost", "/b")}) {
      base::Result<Response> result = get(*client, url);
      ASSERT_TRUE(result.ok()) << variable << " " << url << ": " << result.error();
      EXPECT_EQ(result->body, "ok");
    }
  }
  // HTTP/2 is offered; this server only speaks HTTP/1.1.
  EXPECT_EQ(server.requests().at(0).alpnOffered, "h2,http/1.1");
}

// nghttpd speaks nothing but HTTP/2, chosen through ALPN, so any answer from
// it shows that the client switched to HTTP/2 when the server offered it.
TEST(ClientTlsTest, SpeaksHttp2WhenTheServerOffersIt) {
  const std::string nghttpd = "/usr/sbin/nghttpd";
  ASSERT_EQ(access(nghttpd.c_str(), X_OK), 0)
      << nghttpd << " is missing: install the Debian package nghttp2-server (scripts/setup does)";
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  const std::filesystem::path docs = std::filesystem::path(ca.directory()) / "htdocs";
  std::filesystem::create_directories(docs / "api");
  std::ofstream(docs / "api" / "resolve") << R"({"secrets":{"A":"1"}})";

  const std::string port = std::to_string(testing::closedLoopbackPort());
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(nghttpd.c_str(), "nghttpd", "-a", "127.0.0.1", "-d", docs.c_str(), port.c_str(),
            ca.serverKeyFile().c_str(), ca.serverCertFile().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  ClientOptions options = isolated();
  options.caFile = ca.caFile();
  auto client = makeClient(options);
  Outcome result = base::Error{"the server did not listen"};
  if (listening) result = get(*client, "https://127.0.0.1:" + port + "/api/resolve");
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);

  ASSERT_TRUE(listening) << "nghttpd did not start";
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"secrets":{"A":"1"}})");
}

TEST(ClientTlsTest, ReportsCertificateProblems) {
  TestCa ca;
  TestCa otherNames({"zelk.internal"});
  ASSERT_TRUE(ca.ok() && otherNames.ok());
  TestServer server(nullptr, {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  TestServer misnamed(
      nullptr, {.certFile = otherNames.serverCertFile(), .keyFile = otherNames.serverKeyFile()});

  auto untrusting = makeClient(isolated());
  base::Result<Response> unknown = get(*untrusting, server.url("/"));
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Get \"" + server.url("/") +
                                 "\": tls: failed to verify certificate: x509: certificate signed "
                                 "by unknown authority");

  ClientOptions options = isolated();
  options.caFile = otherNames.caFile();
  auto trusting = makeClient(options);
  base::Result<Response> mismatch = get(*trusting, misnamed.url("/"));
  EXPECT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "Get \"" + misnamed.url("/") +
                                  "\": tls: failed to verify certificate: x509: certificate is not "
                                  "valid for \"127.0.0.1\"");
  EXPECT_EQ(server.requestCount() + misnamed.requestCount(), 0u);
}

TEST(ClientTlsTest, LimitsTheHandshake) {
  TestServer silent(nullptr, {.silent = true});
  ClientOptions options = isolated();
  options.tlsHandshakeTimeout = std::chrono::milliseconds(300);
  auto client = makeClient(options);
  auto start = std::chrono::steady_clock::now();
  base::Result<Response> result =
      get(*client, "https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Get \"https://127.0.0.1:" + std::to_string(silent.port()) +
                                "/\": net/http: TLS handshake timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(ClientTlsTest, PlainHttpClientGetsNoHandshakeLimit) {
  // The limit covers TLS only: a plain server that answers late is waited for.
  TestServer slow([](const RecordedRequest&) {
    Reply reply = Reply::text(200, "late but fine");
    reply.pieceSize = 4;
    reply.pause = std::chrono::milliseconds(150);
    return reply;
  });
  ClientOptions options = isolated();
  options.tlsHandshakeTimeout = std::chrono::milliseconds(100);
  auto client = makeClient(options);
  base::Result<Response> result = get(*client, slow.url("/"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body, "late but fine");
}

// Proxies --------------------------------------------------------------------

TEST(ClientProxyTest, SendsThroughTheProxyByScheme) {
  TestCa ca({"api.zelk.test"});
  ASSERT_TRUE(ca.ok());
  TestServer plain([](const RecordedRequest& r) { return Reply::text(200, "plain " + r.path); });
  TestServer secure([](const RecordedRequest& r) { return Reply::text(200, "tls " + r.path); },
                    {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  ForwardProxy proxy(testing::HostMap{{"api.zelk.test", "127.0.0.1"}});
  ASSERT_TRUE(proxy.started()) << proxy.error();

  ClientOptions options = isolated();
  options.proxy = ProxyConfig{.httpProxy = proxy.url(), .httpsProxy = proxy.url()};
  options.caFile = ca.caFile();
  auto client = makeClient(options);

  const std::string plainUrl = plain.urlFor("api.zelk.test", "/api/resolve?env=e");
  base::Result<Response> viaProxy = get(*client, plainUrl, {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error();
  EXPECT_EQ(viaProxy->body, "plain /api/resolve");
  EXPECT_EQ(plain.requests().at(0).header("Authorization"), "Bearer t");

  base::Result<Response> tunnelled = get(*client, secure.urlFor("api.zelk.test", "/x"));
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error();
  EXPECT_EQ(tunnelled->body, "tls /x");

  // Loopback targets never go through the proxy.
  base::Result<Response> direct = get(*client, plain.url("/direct"));
  ASSERT_TRUE(direct.ok()) << direct.error();
  base::Result<Response> directByName = get(*client, plain.urlFor("localhost", "/direct"));
  ASSERT_TRUE(directByName.ok()) << directByName.error();

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, plainUrl);
  EXPECT_EQ(seen[1].method, "CONNECT");
  EXPECT_EQ(seen[1].target, "api.zelk.test:" + std::to_string(secure.port()));
}

TEST(ClientProxyTest, NoProxyGoesDirect) {
  TestServer server;
  ForwardProxy proxy(testing::HostMap{{"api.zelk.test", "127.0.0.1"}});
  ClientOptions options = isolated();
  options.proxy = ProxyConfig{.httpProxy = proxy.url(), .noProxy = "example.com, .zelk.test"};
  options.resolve = {"api.zelk.test:" + std::to_string(server.port()) + ":127.0.0.1"};
  auto client = makeClient(options);
  base::Result<Response> result = get(*client, server.urlFor("api.zelk.test", "/"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

// Connection reuse -----------------------------------------------------------

TEST_F(ClientTest, ReusesOneConnectionForSequentialExchanges) {
  TestServer server;
  for (int i = 0; i < 20; ++i) {
    base::Result<Response> result = get(*client_, server.url("/" + std::to_string(i)));
    ASSERT_TRUE(result.ok()) << result.error();
  }
  EXPECT_EQ(server.connectionCount(), 1);
  // Also through a redirect to the same host.
  RedirectServer redirects(302);
  ASSERT_TRUE(get(*client_, redirects.url(5, "rel")).ok());
  EXPECT_EQ(redirects.server().connectionCount(), 1);
}

TEST_F(ClientTest, ConcurrentExchangesShareConnections) {
  TestServer server([](const RecordedRequest& r) { return Reply::text(200, r.path); });
  constexpr int kThreads = 50;
  constexpr int kRounds = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(round);
        base::Result<Response> result = get(*client_, server.url(path));
        if (!result.ok() || result->body != path) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kRounds));
  // Connections are shared. How many depends on timing: with two idle
  // connections kept per host, a burst of this width reopens some of them
  // (about 50-110 of 200 on a quiet machine).
  EXPECT_LT(server.connectionCount(), kThreads * kRounds * 9 / 10);
  RecordProperty("connections", server.connectionCount());
}

TEST_F(ClientTest, KeepsAtMostTwoIdleConnectionsPerHost) {
  // Ten exchanges held open together force ten connections.
  constexpr int kBurst = 10;
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  TestServer server([&](const RecordedRequest& r) {
    if (r.path == "/again") {
      return Reply::text(200, "ok");
    }
    std::unique_lock lock(mutex);
    ++waiting;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return waiting >= kBurst; });
    return Reply::text(200, "ok");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(get(*client_, server.url("/")).ok()); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(server.connectionCount(), kBurst);
  EXPECT_TRUE(server.waitForOpenConnections(2)) << server.openConnectionCount();
  // The two kept serve what follows.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(get(*client_, server.url("/again")).ok());
  }
  EXPECT_EQ(server.connectionCount(), kBurst);
}

TEST(DefaultClientTest, IsOneSharedInstance) {
  auto client = defaultClient();
  EXPECT_EQ(client, defaultClient());
  TestServer server;
  // Loopback never goes through a proxy, whatever the environment says.
  base::Result<Response> result = get(*client, server.url("/"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body, "ok");
}

// The process-wide client is made once per process, so this runs in a fresh
// one (a re-executed test binary), where no earlier test has made it.
TEST(DefaultClientDeathTest, SendsTheUserAgentSetBeforeItsFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string failures;
        if (setDefaultUserAgent("prog/1.0\r\nX-Injected: 1"))
          failures += "control character taken; ";
        if (!setDefaultUserAgent("prog/1.2.3")) failures += "refused before first use; ";
        {
          TestServer server;
          base::Result<Response> result = get(*defaultClient(), server.url("/"));
          if (!result.ok()) failures += result.error() + "; ";
          if (result.ok() && server.requests().at(0).header("User-Agent") != "prog/1.2.3") {
            failures += "sent " + server.requests().at(0).header("User-Agent") + "; ";
          }
        }
        if (setDefaultUserAgent("prog/late")) failures += "taken after first use; ";
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(ClientTest, LeavesACallersEncodingAlone) {
  TestServer server([](const RecordedRequest&) {
    Reply reply = Reply::text(200, "raw");
    reply.gzip = true;
    return reply;
  });
  base::Result<Response> result = get(*client_, server.url("/"), {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_NE(result->body, "raw");  // still compressed
  EXPECT_EQ(header(result.value(), "Content-Encoding"), "gzip");
}

}  // namespace
}  // namespace zelk::httpclient
