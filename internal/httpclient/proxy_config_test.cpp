/*
 * Checks proxy selection in two ways: proxyFor is run on configurations built by hand, so those
 * tests don't depend on the environment, and the fixture's tests set real variables and read them
 * back through fromEnvironment and environmentProxyConfig. The fixture clears the variables around
 * each of its tests, but the configuration held by environmentProxyConfig lasts for the whole
 * process and cannot be reset.
 */
#include "internal/httpclient/proxy_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelk::httpclient {
namespace {

TEST(ProxyConfigTest, ChoosesTheProxyForEachUrl) {
  // The list mixes its spacing on purpose, since entries are trimmed one by one. ":99" has a port
  // but no host, so it is skipped.
  const ProxyConfig config{.httpProxy = "http://proxy.corp:3128",
                           .httpsProxy = "secure-proxy.corp:8443",
                           .noProxy =
                               " internal.corp, .svc.local,*.wild.test, 10.1.0.0/16, "
                               "192.168.5.5, [2001:db8::7], db.corp:5432, :99"};
  // An empty `expected` stands for a direct connection.
  struct Case {
    std::string scheme;
    std::string host;
    int port;
    std::string expected;
  };
  const std::string http = "http://proxy.corp:3128";
  const std::string https = "http://secure-proxy.corp:8443";  // scheme added
  // For "db.corp" on port 80 the entry "db.corp:5432" matches by name, but "5432" differs from
  // "80", so the proxy stays in use; on 5432 both agree and the connection is direct.
  const std::vector<Case> cases = {
      {"http", "zelk.example.com", 80, http},
      {"https", "zelk.example.com", 443, https},
      {"ftp", "zelk.example.com", 21, ""},
      // Loopback is never proxied.
      {"http", "localhost", 80, ""},
      {"https", "LOCALHOST", 443, ""},
      {"http", "127.0.0.1", 8200, ""},
      {"http", "127.42.0.9", 80, ""},
      {"http", "::1", 80, ""},
      {"http", "::ffff:127.0.0.1", 80, ""},
      // Names: the entry itself and its subdomains; a leading dot or "*."
      // only the subdomains.
      {"http", "internal.corp", 80, ""},
      {"http", "api.internal.corp", 80, ""},
      {"http", "xinternal.corp", 80, http},
      {"http", "svc.local", 80, http},
      {"http", "a.svc.local", 80, ""},
      {"http", "wild.test", 80, http},
      {"http", "a.wild.test", 80, ""},
      {"http", "API.Internal.CORP", 80, ""},
      // Addresses and ranges.
      {"http", "10.1.200.3", 80, ""},
      {"http", "10.2.0.1", 80, http},
      {"http", "192.168.5.5", 80, ""},
      {"http", "192.168.5.6", 80, http},
      {"https", "2001:db8::7", 443, ""},
      // A port in the entry must match too.
      {"http", "db.corp", 5432, ""},
      {"http", "db.corp", 80, http},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyFor(config, c.scheme, c.host, c.port), c.expected)
        << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(ProxyConfigTest, NoProxyStarAndEmptyValues) {
  ProxyConfig all{.httpProxy = "http://p:1", .httpsProxy = "http://p:1", .noProxy = "*"};
  EXPECT_EQ(proxyFor(all, "https", "zelk.example.com", 443), "");
  // A value of blanks only is trimmed to nothing and counts as no proxy.
  ProxyConfig none{.httpProxy = "", .httpsProxy = "  ", .noProxy = ""};
  EXPECT_EQ(proxyFor(none, "http", "zelk.example.com", 80), "");
  EXPECT_EQ(proxyFor(none, "https", "zelk.example.com", 443), "");
  // The http proxy is not used for https, nor the other way round.
  ProxyConfig httpOnly{.httpProxy = "http://p:1", .httpsProxy = "", .noProxy = ""};
  EXPECT_EQ(proxyFor(httpOnly, "https", "zelk.example.com", 443), "");
}

TEST(ProxyConfigTest, NoProxyEntryWithoutAHostMatchesNothing) {
  // "[]" once matched every name ending in "." (read past an empty host).
  ProxyConfig config{.httpProxy = "http://p:1", .httpsProxy = "", .noProxy = "[],[]:80, :80"};
  // The port is 80, the same as in two of the entries, so only their missing host keeps them from
  // matching. The names ending in a dot would match if an empty host were turned into the suffix
  // ".".
  for (const char* host : {"zelk.example.", "zelk.example", "."}) {
    EXPECT_EQ(proxyFor(config, "http", host, 80), "http://p:1") << host;
  }
}

// Removes the six proxy variables before and after each test, so neither the caller's environment
// nor an earlier test shows through.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
  // Both spellings are listed, because a leftover lower-case variable would fill in for an unset
  // upper-case one.
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
};

TEST_F(EnvironmentTest, UpperCaseWinsAndLowerCaseFillsIn) {
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  ::setenv("https_proxy", "http://lower-secure:1", 1);
  ::setenv("NO_PROXY", "", 1);  // empty: the lower-case one is used
  ::setenv("no_proxy", "corp", 1);
  // Each variable is resolved by itself: HTTP_PROXY has both spellings set, HTTPS_PROXY only the
  // lower-case one, and NO_PROXY is set but empty.
  ProxyConfig config = ProxyConfig::fromEnvironment();
  EXPECT_EQ(config.httpProxy, "http://upper:1");
  EXPECT_EQ(config.httpsProxy, "http://lower-secure:1");
  EXPECT_EQ(config.noProxy, "corp");
}

TEST_F(EnvironmentTest, IsReadOncePerProcess) {
  ::setenv("HTTPS_PROXY", "http://first:1", 1);
  const ProxyConfig& first = environmentProxyConfig();
  ::setenv("HTTPS_PROXY", "http://second:1", 1);
  EXPECT_EQ(environmentProxyConfig().httpsProxy, first.httpsProxy);
  // fromEnvironment keeps nothing between calls, so it sees the second value at once.
  EXPECT_EQ(ProxyConfig::fromEnvironment().httpsProxy, "http://second:1");
}

}  // namespace
}  // namespace zelk::httpclient
