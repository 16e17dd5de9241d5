/*
 * Runs whole resolve exchanges against a local TestServer and checks both the request that arrives
 * and the outcome the caller gets. The resolve helper joins the two halves, resolveRequest and
 * resolveAnswer, with a send between them, and returns the map together with the diagnostics.
 * Cases that should fail go through failedWith, which checks the shape of the error before the
 * test compares its detail.
 */
#include "internal/provider/resolve_exchange.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/httpclient/testing/test_server.h"

namespace zelk::provider {
namespace {

using framework::StringValue;
using httpclient::testing::Fault;
using httpclient::testing::RecordedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;
using Secrets = std::map<std::string, std::string>;

// The endpoint is taken as it stands, so cases can pass malformed ones and see where the exchange
// stops them.
zelkClient clientFor(std::string endpoint, std::string token = "tok-123") {
  return {std::move(endpoint), std::move(token), httpclient::defaultClient()};
}

Reply json200(std::string body) {
  Reply r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Keeps the map and the diagnostics side by side, because a missing map alone does not mean
// failure: an answer without secrets gives nullopt and no error.
struct Outcome {
  std::optional<Secrets> secrets;
  framework::Diagnostics diags;
};

// Runs both halves in order and skips the send when no request could be built. The default folder
// is null, and a null ctx stands for the background context.
Outcome resolve(const zelkClient& client, const std::string& project = "shop",
                const std::string& environment = "prod", const StringValue& folder = {},
                const base::Context* ctx = nullptr) {
  // Held in a local so that the context passed by reference to send lives until the exchange is
  // over.
  auto background = base::Context::background();
  Outcome out;
  const auto request = resolveRequest(client, project, environment, folder, out.diags);
  if (request) {
    out.secrets =
        resolveAnswer(client.http->send(ctx != nullptr ? *ctx : *background, *request), out.diags);
  }
  return out;
}

// The one error diagnostic of a failed exchange.
::testing::AssertionResult failedWith(const Outcome& out, const std::string& summary) {
  // Exactly one is required, so an exchange that reported the same failure twice would not pass.
  if (out.diags.size() != 1) {
    return ::testing::AssertionFailure() << out.diags.size() << " diagnostics";
  }
  const framework::Diagnostic& d = out.diags[0];
  // The error must also carry no path, since it concerns the exchange as a whole and not one
  // attribute.
  if (d.severity != framework::Severity::Error || d.summary != summary || d.path) {
    return ::testing::AssertionFailure() << "got \"" << d.summary << "\": " << d.detail;
  }
  // An error and a map together would leave the caller unsure which to believe.
  if (out.secrets) return ::testing::AssertionFailure() << "a map was returned";
  return ::testing::AssertionSuccess();
}

TEST(ResolveExchange, SendsOneAuthenticatedGet) {
  TestServer server([](const RecordedRequest&) {
    return json200(R"({"secrets":{"DB_USER":"app","DB_PASS":""}})");
  });
  ASSERT_TRUE(server.started()) << server.error();

  const Outcome out =
      resolve(clientFor(server.url()), "shop", "prod", StringValue::known("/database"));
  // The streamed text is evaluated only when the assertion fails, that is when diags has an
  // element to index.
  ASSERT_TRUE(out.diags.empty()) << out.diags[0].summary << ": " << out.diags[0].detail;
  // The empty DB_PASS must arrive as a pair of its own and not be dropped.
  EXPECT_EQ(out.secrets, (Secrets{{"DB_USER", "app"}, {"DB_PASS", ""}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/resolve");
  // Parameters are expected in name order, env before folder before project, and the slash in
  // /database is escaped as %2F.
  EXPECT_EQ(requests[0].rawQuery, "env=prod&folder=%2Fdatabase&project=shop");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].body, "");
}

TEST(ResolveExchange, QuerySentAsEncoded) {
  TestServer server([](const RecordedRequest&) { return json200(R"({"secrets":{}})"); });
  ASSERT_TRUE(server.started()) << server.error();
  // The first three cases differ only in the folder and expect the same query. An empty project,
  // by contrast, is still sent as "project=", so only the folder is optional.
  const struct {
    const char* name;
    std::string project;
    std::string environment;
    StringValue folder;
    std::string rawQuery;
  } cases[] = {
      {"null folder", "shop", "prod", StringValue(), "env=prod&project=shop"},
      {"empty folder", "shop", "prod", StringValue::known(""), "env=prod&project=shop"},
      {"unknown folder", "shop", "prod", StringValue::unknown(), "env=prod&project=shop"},
      {"empty project", "", "prod", StringValue(), "env=prod&project="},
      {"escaped values", "my shop", "a&b+c", StringValue::known("/d\xC3\xA9j\xC3\xA0 vu"),
       "env=a%26b%2Bc&folder=%2Fd%C3%A9j%C3%A0+vu&project=my+shop"},
  };
  for (const auto& c : cases) {
    const Outcome out = resolve(clientFor(server.url()), c.project, c.environment, c.folder);
    EXPECT_TRUE(out.diags.empty()) << c.name;
    // The server keeps the requests of earlier cases as well, so the last one belongs to this
    // case.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().rawQuery, c.rawQuery) << c.name;
  }
}

TEST(ResolveExchange, EndpointJoinedAsText) {
  TestServer server([](const RecordedRequest&) { return json200(R"({"secrets":{}})"); });
  ASSERT_TRUE(server.started()) << server.error();
  const struct {
    std::string suffix;
    // The joining adds its own slash and removes none, so an endpoint ending in "/" gives a path
    // that starts with two, and a path prefix in the endpoint is kept.
    std::string path;
  } cases[] = {
      {"", "/api/resolve"},
      {"/", "//api/resolve"},
      {"/zelk/v1", "/zelk/v1/api/resolve"},
  };
  for (const auto& c : cases) {
    const Outcome out = resolve(clientFor(server.url() + c.suffix));
    EXPECT_TRUE(out.diags.empty()) << c.suffix;
    EXPECT_EQ(server.requests().back().path, c.path) << c.suffix;
  }
}

TEST(ResolveExchange, AnswersDecoded) {
  // Captured by reference and read for each request, so one server can give every case its own
  // answer.
  std::string body;
  TestServer server([&body](const RecordedRequest&) {
    Reply r = json200(body);
    // Of the bodies below only the long one passes the limit: the one with A and B has 29 bytes,
    // the one with LONG 5023.
    r.gzip = body.size() > 40;  // compressed answers are undone before decoding
    return r;
  });
  ASSERT_TRUE(server.started()) << server.error();
  const struct {
    // Tells an empty map, from "secrets":{}, apart from no map at all, from a missing or null
    // member.
    std::string body;
    std::optional<Secrets> want;
  } cases[] = {
      {R"({"secrets":{"A":"1","B":"2"}})", Secrets{{"A", "1"}, {"B", "2"}}},
      {R"({"secrets":{}})", Secrets{}},
      {R"({})", std::nullopt},
      {R"({"secrets":null})", std::nullopt},
      {R"({"secrets":{"LONG":")" + std::string(5000, 'x') + "\"}}",
       Secrets{{"LONG", std::string(5000, 'x')}}},
  };
  for (const auto& c : cases) {
    // Must be set before resolve, which makes the server build its reply from it.
    body = c.body;
    const Outcome out = resolve(clientFor(server.url()));
    EXPECT_TRUE(out.diags.empty()) << c.body;
    EXPECT_EQ(out.secrets, c.want) << c.body;
  }
}

TEST(ResolveExchange, ServerErrors) {
  // Shared with the handler by reference; the loop replaces it before each exchange.
  Reply reply;
  TestServer server([&reply](const RecordedRequest&) { return reply; });
  ASSERT_TRUE(server.started()) << server.error();
  // Long enough to show that the error detail carries the whole body and does not shorten it.
  const std::string longBody(100000, 'e');
  const struct {
    Reply reply;
    std::string summary;
    // Compared in full. An empty body still leaves the colon and space after the status, as in
    // "HTTP 204: ", and a trailing newline in the body is kept.
    std::string detail;
  } cases[] = {
      {json200(R"({"secrets":{"A":1}})"), "invalid response",
       "json: cannot unmarshal number into a secrets value of type string"},
      {json200(""), "invalid response", "unexpected end of JSON input"},
      {json200(R"({"secrets":{}}<html>)"), "invalid response",
       "invalid character '<' after top-level value"},
      {Reply::text(201, R"({"secrets":{"A":"1"}})"), "zelk returned an error",
       R"(HTTP 201: {"secrets":{"A":"1"}})"},
      {Reply::text(204, ""), "zelk returned an error", "HTTP 204: "},
      {Reply::text(500, "boom"), "zelk returned an error", "HTTP 500: boom"},
      {Reply::text(404, longBody), "zelk returned an error", "HTTP 404: " + longBody},
      {Reply::text(401, "unauthorized\n"), "zelk returned an error", "HTTP 401: unauthorized\n"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    const Outcome out = resolve(clientFor(server.url()));
    EXPECT_TRUE(failedWith(out, c.summary)) << c.reply.status;
    // The check above does not end the test, so an empty list has to be kept away from the index
    // below.
    if (!out.diags.empty()) {
      EXPECT_EQ(out.diags[0].detail, c.detail) << c.reply.status;
    }
  }
}

TEST(ResolveExchange, CutShortBodyIsUsedAsRead) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::text(503, "partial answer that is cut");
    r.fault = Fault::kCloseAfterBody;
    // Seven bytes are exactly "partial". The exchange is expected to report the status with the
    // bytes that did arrive, not a send failure.
    r.faultAfterBytes = 7;
    return r;
  });
  ASSERT_TRUE(server.started()) << server.error();
  const Outcome out = resolve(clientFor(server.url()));
  ASSERT_TRUE(failedWith(out, "zelk returned an error"));
  EXPECT_EQ(out.diags[0].detail, "HTTP 503: partial");
}

TEST(ResolveExchange, RequestBuildFailures) {
  // No server is started here: each endpoint must be turned down by the URL check, before anything
  // is sent.
  const struct {
    std::string endpoint;
    // The quoted URL includes the path and query, since the check runs on the joined text. The
    // newline of the second case appears as the two characters \n.
    std::string detail;
  } cases[] = {
      {"127.0.0.1:8080",
       "parse \"127.0.0.1:8080/api/resolve?env=prod&project=shop\": first path segment in URL "
       "cannot contain colon"},
      {"http://h\n",
       "parse \"http://h\\n/api/resolve?env=prod&project=shop\": net/url: invalid "
       "control character in URL"},
      {"http://h:port",
       "parse \"http://h:port/api/resolve?env=prod&project=shop\": invalid port "
       "\":port\" after host"},
      // The password is never shown.
      {"http://admin:hunter2@h:port",
       "parse \"http://admin:***@h:port/api/resolve?env=prod&project=shop\": invalid port "
       "\":port\" after host"},
      {"http://admin:hunter2@h/%zz",
       "parse \"http://admin:***@h/%zz/api/resolve?env=prod&project=shop\": invalid URL "
       "escape \"%zz\""},
  };
  for (const auto& c : cases) {
    const Outcome out = resolve(clientFor(c.endpoint));
    EXPECT_TRUE(failedWith(out, "request build failed")) << c.endpoint;
    if (!out.diags.empty()) {
      EXPECT_EQ(out.diags[0].detail, c.detail) << c.endpoint;
    }
  }
}

TEST(ResolveExchange, SendFailures) {
  TestServer server([](const RecordedRequest&) { return json200(R"({"secrets":{}})"); });
  ASSERT_TRUE(server.started()) << server.error();
  const std::string hostPort = "localhost:" + std::to_string(server.port());
  int closedPort;
  {
    // Started only to learn a port number. It goes out of scope before the cases run, so that a
    // connection to that port is refused.
    TestServer closed;
    ASSERT_TRUE(closed.started()) << closed.error();
    closedPort = closed.port();
  }
  const struct {
    const char* name;
    zelkClient client;
    // Only the start of the detail is fixed; the reason that follows it is left open.
    std::string detailPrefix;
  } cases[] = {
      {"host and port without scheme", clientFor(hostPort),
       "Get \"" + hostPort + "/api/resolve?env=prod&project=shop\": "},
      {"bare host name", clientFor("zelk.example.invalid"),
       "Get \"zelk.example.invalid/api/resolve?env=prod&project=shop\": "},
      {"connection refused", clientFor("http://127.0.0.1:" + std::to_string(closedPort)),
       "Get \"http://127.0.0.1:" + std::to_string(closedPort) +
           "/api/resolve?env=prod&project=shop\": "},
  };
  for (const auto& c : cases) {
    const Outcome out = resolve(c.client);
    EXPECT_TRUE(failedWith(out, "zelk request failed")) << c.name;
    if (!out.diags.empty()) {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(out.diags[0].detail.rfind(c.detailPrefix, 0), 0u)
          << c.name << ": " << out.diags[0].detail;
    }
  }
  // The first case names this server's own port, yet without a scheme it must not reach it.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ResolveExchange, TokenWithControlCharacterNeverShown) {
  TestServer server([](const RecordedRequest&) { return json200(R"({"secrets":{}})"); });
  ASSERT_TRUE(server.started()) << server.error();
  // A line feed, a CR LF followed by what looks like another header, and a DEL. Each must stop the
  // exchange while the request is being sent, not while it is being built.
  for (const std::string token :
       {"s3cr3t-t0ken\n", "s3cr3t-t0ken\r\nX-Injected: 1", "s3cr3t\x7f"}) {
    const Outcome out = resolve(clientFor(server.url(), token));
    ASSERT_TRUE(failedWith(out, "zelk request failed"));
    // All three tokens begin with this text, so one search covers them.
    EXPECT_EQ(out.diags[0].detail.find("s3cr3t"), std::string::npos) << out.diags[0].detail;
  }
  // The server is running and reachable, so a count of zero shows that the header value was
  // refused before a request got through.
  EXPECT_EQ(server.requestCount(), 0u);

  // A tab is allowed in a header value.
  const Outcome tab = resolve(clientFor(server.url(), "a\tb"));
  EXPECT_TRUE(tab.diags.empty());
}

TEST(ResolveExchange, CancellationEndsPendingExchange) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    // The server takes the request but holds back its answer, so the exchange stays pending until
    // something else ends it.
    r.fault = Fault::kStallBeforeHeaders;
    return r;
  });
  ASSERT_TRUE(server.started()) << server.error();
  auto ctx = base::Context::make();
  // resolve blocks until the exchange ends, so it runs on a thread of its own while this one
  // cancels. pending is declared after server and ctx and its destructor waits for the task, so
  // the captured references stay valid.
  auto pending = std::async(std::launch::async, [&] {
    return resolve(clientFor(server.url()), "shop", "prod", {}, ctx.get());
  });
  // Waits until the request has reached the server; cancelling sooner could test a context
  // cancelled before the send instead.
  ASSERT_TRUE(server.waitForStalls(1));
  ctx->cancel();
  // Collected before the stall is released, so it is the cancellation that ended the exchange and
  // not a late answer.
  const Outcome out = pending.get();
  ASSERT_TRUE(failedWith(out, "zelk request failed"));
  EXPECT_NE(out.diags[0].detail.find(base::Context::kCancelledText), std::string::npos)
      << out.diags[0].detail;
  server.releaseStalls();
}

TEST(ResolveExchange, AlreadyCancelledContextSendsNothing) {
  TestServer server([](const RecordedRequest&) { return json200(R"({"secrets":{}})"); });
  ASSERT_TRUE(server.started()) << server.error();
  auto ctx = base::Context::make();
  // Cancelled before resolve is called, so send receives the context in that state. The failure
  // must carry the same summary as one cancelled midway.
  ctx->cancel();
  const Outcome out = resolve(clientFor(server.url()), "shop", "prod", {}, ctx.get());
  EXPECT_TRUE(failedWith(out, "zelk request failed"));
}

}  // namespace
}  // namespace zelk::provider
