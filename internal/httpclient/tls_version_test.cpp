// The TLS floor: a server or an HTTPS proxy that speaks nothing newer than
// TLS 1.1 is refused in the handshake, before the request (and the token in
// its Authorization header) goes out; TLS 1.2 and 1.3 are spoken.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/forward_proxy.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/test_ca.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {

using testing::ForwardProxy;
using testing::isolated;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCa;
using testing::TestServer;

// One peer set-up. The version is used as both minimum and maximum, so the handshake cannot settle
// on another one.
struct Tls {
  const char* name;
  int version;          // the only version the peer speaks
  // The old versions need @SECLEVEL=0, since newer OpenSSL releases disable them at higher levels;
  // the peer would then fail by itself and the client's floor would not be tested.
  const char* ciphers;  // "": OpenSSL's default
  bool refused;
};
// RSA key exchange is what servers of the TLS 1.0 days offered; ECDHE
// suites are there too, so that no cipher choice gets past the floor.
const Tls kVersions[] = {
    {"TLS 1.0, AES128-SHA", TLS1_VERSION, "AES128-SHA:@SECLEVEL=0", true},
    {"TLS 1.0, ECDHE-RSA-AES128-SHA", TLS1_VERSION, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", true},
    {"TLS 1.1, AES256-SHA", TLS1_1_VERSION, "AES256-SHA:@SECLEVEL=0", true},
    {"TLS 1.2", TLS1_2_VERSION, "", false},
    {"TLS 1.3", TLS1_3_VERSION, "", false},
};

Reply answer(const RecordedRequest&) { return Reply::text(200, R"({"secrets":{}})"); }

// Sends the token on every attempt, so a request count of zero at the peer also means that the
// token was not delivered.
base::Result<Response> getWithToken(Client& client, const std::string& url) {
  auto ctx = base::Context::background();
  return client.send(
      *ctx,
      {.method = "GET", .url = url, .headers = {{"Authorization", "Bearer tls-floor-token"}}});
}

TEST(TlsVersionTest, TheServerMustSpeakTls12OrLater) {
  // The RSA key is needed by the old suites in the table: both AES128-SHA and ECDHE-RSA-AES128-SHA
  // authenticate the server with an RSA certificate.
  TestCa ca({"127.0.0.1"}, TestCa::Naming::kSubjectAltName, TestCa::ServerKey::kRsa2048);
  ASSERT_TRUE(ca.ok()) << ca.error();
  ClientOptions options = isolated();
  options.caFile = ca.caFile();
  auto client = makeClient(options);
  for (const Tls& tls : kVersions) {
    // A new server for each row starts with no recorded requests, so the count below belongs to
    // this version alone.
    TestServer server(answer, {.certFile = ca.serverCertFile(),
                               .keyFile = ca.serverKeyFile(),
                               .tlsMinVersion = tls.version,
                               .tlsMaxVersion = tls.version,
                               .tlsCiphers = tls.ciphers});
    ASSERT_TRUE(server.started()) << tls.name << ": " << server.error();
    base::Result<Response> result = getWithToken(*client, server.url("/x"));
    if (tls.refused) {
      ASSERT_FALSE(result.ok()) << tls.name;
      // The exact text matters: a certificate or cipher failure would also make the result an
      // error, but would not show that the version was the cause.
      EXPECT_EQ(result.error(),
                "Get \"" + server.url("/x") + "\": tls: protocol version not supported")
          << tls.name;
      EXPECT_EQ(server.requestCount(), 0u) << tls.name;
    } else {
      ASSERT_TRUE(result.ok()) << tls.name << ": " << result.error();
      EXPECT_EQ(result->status, 200) << tls.name;
    }
  }
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TlsVersionTest, AnHttpsProxyMustSpeakTls12OrLater) {
  // Two separate CAs, each naming one host: the origin is known as api.zelk.test and the proxy as
  // 127.0.0.1.
  TestCa serverCa({"api.zelk.test"});
  TestCa proxyCa({"127.0.0.1"}, TestCa::Naming::kSubjectAltName, TestCa::ServerKey::kRsa2048);
  ASSERT_TRUE(serverCa.ok() && proxyCa.ok());
  // The origin keeps OpenSSL's default versions, so only the handshake with the proxy varies
  // between rows.
  TestServer server(answer,
                    {.certFile = serverCa.serverCertFile(), .keyFile = serverCa.serverKeyFile()});
  ASSERT_TRUE(server.started()) << server.error();
  const std::string bundle = serverCa.directory() + "/both.pem";
  // The client has a single caFile for both handshakes, so it must hold both CAs. The unnamed
  // stream is destroyed at the end of this statement, which flushes and closes the file before a
  // client can read it.
  std::ofstream(bundle) << readFile(serverCa.caFile()) << readFile(proxyCa.caFile());
  ClientOptions options = isolated();
  options.caFile = bundle;
  const std::string url = server.urlFor("api.zelk.test", "/x");
  for (const Tls& tls : kVersions) {
    // The map leads the test host name to the loopback address, where the origin listens.
    ForwardProxy proxy(testing::HostMap{{"api.zelk.test", "127.0.0.1"}},
                       {.certFile = proxyCa.serverCertFile(),
                        .keyFile = proxyCa.serverKeyFile(),
                        .tlsMinVersion = tls.version,
                        .tlsMaxVersion = tls.version,
                        .tlsCiphers = tls.ciphers});
    ASSERT_TRUE(proxy.started()) << tls.name << ": " << proxy.error();
    // Each proxy has its own URL, so the options are changed and a new client is made for every
    // row.
    options.proxy = ProxyConfig{.httpsProxy = proxy.url()};
    auto client = makeClient(options);
    base::Result<Response> result = getWithToken(*client, url);
    if (tls.refused) {
      ASSERT_FALSE(result.ok()) << tls.name;
      // The "proxyconnect tcp:" prefix places the failure in the handshake with the proxy; the
      // same version error from the origin would come without it.
      EXPECT_EQ(result.error(),
                "Get \"" + url + "\": proxyconnect tcp: tls: protocol version not supported")
          << tls.name;
      // Not even a CONNECT may reach the proxy.
      EXPECT_TRUE(proxy.requests().empty()) << tls.name;
    } else {
      ASSERT_TRUE(result.ok()) << tls.name << ": " << result.error();
    }
  }
  // The origin outlives all five rows, so its count is the total: one request each for TLS 1.2 and
  // TLS 1.3, and none from the three refused rows.
  EXPECT_EQ(server.requestCount(), 2u);
}

}  // namespace
}  // namespace zelk::httpclient
