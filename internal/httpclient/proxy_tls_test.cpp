// The client behind proxies and against certificates met in the field: an
// HTTPS proxy is trusted as the server is, proxy failures say what the proxy
// did, a proxy password never shows, and a certificate that names its host
// only in the Common Name is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/httpclient/curl_client.h"
#include "internal/httpclient/testing/forward_proxy.h"
#include "internal/httpclient/testing/isolated_options.h"
#include "internal/httpclient/testing/socket_io.h"
#include "internal/httpclient/testing/test_ca.h"
#include "internal/httpclient/testing/test_server.h"

namespace zelk::httpclient {
namespace {
// What an exchange ends with: the response, or the error text.
using Outcome = base::Result<Response>;

using testing::ForwardProxy;
using testing::ForwardProxyOptions;
using testing::isolated;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCa;
using testing::TestServer;
using namespace std::chrono_literals;

Outcome get(Client& client, const std::string& url) {
  auto ctx = base::Context::background();
  return client.send(*ctx, {.method = "GET", .url = url});
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HttpsProxyTest, TrustsTheProxyAsItTrustsTheServer) {
  TestCa serverCa({"api.zelk.test"});
  TestCa proxyCa({"127.0.0.1"});
  ASSERT_TRUE(serverCa.ok() && proxyCa.ok());
  TestServer server([](const RecordedRequest& r) { return Reply::text(200, "tls " + r.path); },
                    {.certFile = serverCa.serverCertFile(), .keyFile = serverCa.serverKeyFile()});
  ForwardProxy proxy(testing::HostMap{{"api.zelk.test", "127.0.0.1"}},
                     {.certFile = proxyCa.serverCertFile(), .keyFile = proxyCa.serverKeyFile()});
  ASSERT_TRUE(proxy.started()) << proxy.error();
  ASSERT_EQ(proxy.url().rfind("https://", 0), 0u);
  const std::string bundle = serverCa.directory() + "/both.pem";
  std::ofstream(bundle) << readFile(serverCa.caFile()) << readFile(proxyCa.caFile());

  struct Case {
    const char* name;
    std::string caFile;  // SSL_CERT_FILE
    std::string caDir;   // SSL_CERT_DIR
    std::string error;   // the cause; "" when answered
  };
  const std::string unknown =
      "proxyconnect tcp: tls: failed to verify certificate: x509: certificate signed by unknown "
      "authority";
  const Case cases[] = {
      {"both in SSL_CERT_FILE", bundle, "", ""},
      {"proxy's CA in SSL_CERT_DIR", serverCa.caFile(), proxyCa.caDirectory(), ""},
      {"proxy's CA nowhere", serverCa.caFile(), "", unknown},
  };
  for (const Case& c : cases) {
    ClientOptions options = isolated();
    options.proxy = ProxyConfig{.httpsProxy = proxy.url()};
    options.caFile = c.caFile;
    options.caDir = c.caDir;
    auto client = makeClient(options);
    const std::string url = server.urlFor("api.zelk.test", "/x");
    base::Result<Response> result = get(*client, url);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(result->body, "tls /x") << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), "Get \"" + url + "\": " + c.error) << c.name;
    }
  }
}

TEST(ProxyErrorTest, SaysWhatTheProxyDid) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "ok"); });
  ForwardProxy authenticating({}, {.connectReply = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                   "Content-Length: 0\r\n\r\n"});
  ForwardProxy garbled({}, {.connectReply = "garbage\r\n\r\n"});
  ForwardProxy silent({}, {.silentConnect = true});
  ASSERT_TRUE(authenticating.started() && garbled.started() && silent.started());
  const int closed = testing::closedLoopbackPort();
  struct Case {
    std::string proxy;
    std::string cause;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed),
       "proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
      {authenticating.url(), "Proxy Authentication Required"},
      {garbled.url(), "proxyconnect tcp: malformed HTTP response to CONNECT"},
      // No TLS started: waiting for CONNECT's answer is no handshake.
      {silent.url(), "proxyconnect tcp: 127.0.0.1:" + std::to_string(silent.port()) +
                         " did not answer CONNECT: i/o timeout"},
  };
  for (const Case& c : cases) {
    ClientOptions options = isolated();
    options.proxy = ProxyConfig{.httpsProxy = c.proxy};
    // The silent proxy ends at the connect timeout, which is the longer.
    options.connectTimeout = 400ms;
    options.tlsHandshakeTimeout = 100ms;
    auto client = makeClient(options);
    // Not a loopback name, so the proxy is used; nothing resolves it.
    const std::string url = "https://zelk.example:" + std::to_string(server.port()) + "/x";
    base::Result<Response> result = get(*client, url);
    ASSERT_FALSE(result.ok()) << c.proxy;
    EXPECT_EQ(result.error(), "Get \"" + url + "\": " + c.cause) << c.proxy;
  }
}

TEST(ProxyErrorTest, NeverShowsTheProxyPassword) {
  const char* proxies[] = {
      "http://u:PASSWORD@127.0.0.1:notaport",
      "http://u:PASSWORD@[::1",
      "ftp://u:PASSWORD@127.0.0.1:8080",
  };
  for (const char* proxy : proxies) {
    ClientOptions options = isolated();
    options.proxy = ProxyConfig{.httpProxy = proxy, .httpsProxy = proxy};
    auto client = makeClient(options);
    for (const char* url : {"http://zelk.example/x", "https://zelk.example/x"}) {
      base::Result<Response> result = get(*client, url);
      ASSERT_FALSE(result.ok()) << proxy;
      EXPECT_EQ(result.error().find("PASSWORD"), std::string::npos) << result.error();
      EXPECT_NE(result.error().find("u:***@"), std::string::npos) << result.error();
    }
  }
}

TEST(ServerCertificateTest, RefusesAHostNamedOnlyInTheCommonName) {
  TestCa ca({"localhost"}, TestCa::Naming::kCommonNameOnly);
  ASSERT_TRUE(ca.ok()) << ca.error();
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "ok"); },
                    {.certFile = ca.serverCertFile(), .keyFile = ca.serverKeyFile()});
  ClientOptions options = isolated();
  options.caFile = ca.caFile();
  auto client = makeClient(options);
  const std::string url = server.urlFor("localhost", "/x");
  base::Result<Response> result = get(*client, url);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Get \"" + url +
                "\": tls: failed to verify certificate: x509: certificate relies on legacy "
                "Common Name field, use SANs instead");
}

}  // namespace
}  // namespace zelk::httpclient
