// Checks of the test server itself, with a raw socket as the client.
#include "internal/httpclient/testing/test_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "internal/httpclient/testing/default_sigpipe.h"
#include "internal/httpclient/testing/socket_io.h"
#include "internal/httpclient/testing/test_ca.h"

namespace zelk::httpclient::testing {
namespace {

// Sends `request` and reads one reply with a Content-Length body.
std::string exchange(Stream& stream, const std::string& request) {
  // A failed write, like a head that cannot be read, gives an empty string, which a check of the
  // status line then rejects.
  if (!stream.writeAll(request)) {
    return "";
  }
  std::string head;
  if (!stream.readHead(head)) {
    return "";
  }
  // The name is matched exactly as spelt here, and a head without it comes back with no body read.
  auto at = head.find("Content-Length: ");
  std::string body;
  if (at != std::string::npos) {
    // The name, colon and space take 16 characters, so the number starts at at + 16, and stoul
    // stops at the carriage return. For "path /a/b" that is 9 bytes, which leaves the stream at
    // the start of the next reply.
    stream.readExact(std::stoul(head.substr(at + 16)), body);
  }
  return head + body;
}

TEST(TestServerTest, RecordsRequestsAndKeepsConnectionsAlive) {
  TestServer server([](const RecordedRequest& r) { return Reply::text(201, "path " + r.path); });
  ASSERT_TRUE(server.started()) << server.error();
  Stream stream(connectTo("127.0.0.1", server.port()));
  ASSERT_GE(stream.fd(), 0);
  std::string reply =
      exchange(stream, "GET /a/b?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so 0 means that the
  // reply begins with this status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\npath /a/b"), std::string::npos) << reply;
  exchange(stream, "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/a/b");
  EXPECT_EQ(requests[0].rawQuery, "x=1&y=%2F");
  // Sent as "Authorization": the lookup must ignore case.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(TestServerTest, StallsUntilReleasedAndResets) {
  TestServer server([](const RecordedRequest& r) {
    Reply reply = Reply::text(200, "0123456789");
    // The path picks the fault: "/stall" sends the head and "0123" and then waits, while any other
    // path is reset before the head.
    reply.fault = r.path == "/stall" ? Fault::kStallAfterBody : Fault::kResetBeforeHeaders;
    reply.faultAfterBytes = 4;
    return reply;
  });
  ASSERT_TRUE(server.started()) << server.error();
  Stream stalled(connectTo("127.0.0.1", server.port()));
  ASSERT_TRUE(stalled.writeAll("GET /stall HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The release below must not come before the stall, or there would be nothing to release.
  ASSERT_TRUE(server.waitForStalls(1));
  std::string head;
  ASSERT_TRUE(stalled.readHead(head));
  std::string body;
  EXPECT_TRUE(stalled.readExact(4, body));
  EXPECT_EQ(body, "0123");
  server.releaseStalls();
  char byte;
  EXPECT_EQ(stalled.read(&byte, 1), 0u);  // closed after the release

  Stream reset(connectTo("127.0.0.1", server.port()));
  ASSERT_TRUE(reset.writeAll("GET /reset HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(reset.readHead(head));
}

// A TLS client that reads the head and one byte of a slow body, then
// closes: the server's next write is answered with a reset, and the one
// after it fails with EPIPE. The process must live on, SIGPIPE or not.
TEST(TestServerTest, AClientThatLeavesMidReplyDoesNotEndTheProcess) {
  // Declared before the server, so it is destroyed only after the server has joined its threads.
  DefaultSigpipe sigpipe;
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  TestServer server(
      [](const RecordedRequest&) {
        Reply reply = Reply::text(200, std::string(20, 'x'));
        // Twenty pieces with 20 ms between them take about 380 ms, so the server is still writing
        // when the client leaves after the first byte.
        reply.pieceSize = 1;
        reply.pause = std::chrono::milliseconds(20);
        return reply;
      },
      {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  ASSERT_TRUE(server.started()) << server.error();
  // A new client context does not verify its peer by default, so the test CA need not be loaded.
  SSL_CTX* trustingAll = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(trustingAll, nullptr);
  for (int i = 0; i < 3; ++i) {
    Stream client(connectTo("127.0.0.1", server.port()));
    ASSERT_TRUE(client.connectTls(trustingAll));
    ASSERT_TRUE(client.writeAll("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string head;
    std::string body;
    ASSERT_TRUE(client.readHead(head));
    ASSERT_TRUE(client.readExact(1, body));
  }
  // Reaching zero shows that the server has finished with all three abandoned connections.
  EXPECT_TRUE(server.waitForOpenConnections(0, std::chrono::seconds(30)));
  SSL_CTX_free(trustingAll);
}

TEST(TestServerTest, RefusesNonLoopbackAddresses) {
  TestServer server(nullptr, {.address = "0.0.0.0"});
  EXPECT_FALSE(server.started());
  EXPECT_TRUE(isLoopbackAddress("127.0.0.2"));
  EXPECT_TRUE(isLoopbackAddress("::1"));
  EXPECT_FALSE(isLoopbackAddress("10.0.0.1"));
}

}  // namespace
}  // namespace zelk::httpclient::testing
