// The client in a process that never ignored SIGPIPE: a server that goes
// away while the request is still being written ends that read with an
// error, and the process lives on.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/accept_loop.h"
#include "internal/httpclient/testing/default_sigpipe.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_ca.h"

namespace zelk::httpclient {
namespace {

using testing::AcceptLoop;
using testing::DefaultSigpipe;
using testing::Stream;
using testing::TestCa;

TEST(PeerGoneTest, AServerThatLeavesWhileTheRequestIsWrittenEndsOnlyThatRead) {
  DefaultSigpipe sigpipe;
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(tls, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(tls, ca.serverCertFile().c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls, ca.serverKeyFile().c_str(), SSL_FILETYPE_PEM), 1);
  ClientOptions options = testing::isolated();
  options.caFile = ca.caFile();
  auto client = makeClient(options);
  // Headers far larger than the socket buffers: the server has left long
  // before the client is done writing.
  const std::string value(900000, 'v');
  for (bool overTls : {false, true}) {
    AcceptLoop server;
    ASSERT_TRUE(server.start("127.0.0.1", [&](Stream& stream, int) {
      if (overTls && !stream.acceptTls(tls)) return;
      char start[64];
      stream.read(start, sizeof start);
    }));
    const std::string url =
        std::string(overTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port());
    for (int i = 0; i < 3; ++i) {
      auto ctx = base::Context::background();
      base::Result<Response> result =
          client->send(*ctx, {.method = "GET", .url = url + "/", .headers = {{"X-Large", value}}});
      ASSERT_FALSE(result.ok()) << url;
      EXPECT_EQ(result.error().find("vvvvvvvv"), std::string::npos) << url;
    }
  }
  SSL_CTX_free(tls);
}

}  // namespace
}  // namespace zelk::httpclient
