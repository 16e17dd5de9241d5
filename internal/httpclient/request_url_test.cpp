#include "internal/httpclient/request_url.h"

#include <gtest/gtest.h>

#include "internal/httpclient/send_error.h"

namespace zelk::httpclient {
namespace {

TEST(RequestUrlTest, SplitsSchemeHostAndPort) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"https://Zelk.Example.com/api/resolve?env=e", "https", "zelk.example.com", 0},
      {"HTTP://127.0.0.1:8200/x", "http", "127.0.0.1", 8200},
      {"http://user:pw@host:81", "http", "host", 81},
      {"http://[::1]:8080/", "http", "::1", 8080},
      {"http://[::1]/", "http", "::1", 0},
      {"http:///api", "http", "", 0},
      {"zelk.example.com/api", "", "", 0},
      {"localhost:8200/api", "localhost", "", 0},
  };
  for (const auto& c : cases) {
    UrlParts parts = splitUrl(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
  }
  EXPECT_EQ(effectivePort(splitUrl("https://h/")), 443);
  EXPECT_EQ(effectivePort(splitUrl("http://h/")), 80);
}

TEST(RequestUrlTest, HidesThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@h/x", "http://user:***@h/x"},
      {"http://user:@h/x", "http://user:***@h/x"},
      {"http://user@h/x", "http://user@h/x"},
      {"http://u:p:q@h:1/a@b", "http://u:***@h:1/a@b"},
      {"http://h/path?x=a:b@c", "http://h/path?x=a:b@c"},
      {"no scheme", "no scheme"},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(redactUrl(url), expected);
  }
  EXPECT_EQ(sendErrorText("GET", "http://u:pw@h/\"q\"", "EOF"),
            R"(Get "http://u:***@h/\"q\"": EOF)");
  EXPECT_EQ(methodWord("DELETE"), "Delete");
}

TEST(RequestUrlTest, ResolvesLocations) {
  const std::string base = "http://zelk.test:8200/api/resolve?env=e&project=p";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v2/resolve?x=1", "http://zelk.test:8200/v2/resolve?x=1"},
      {"other", "http://zelk.test:8200/api/other"},
      {"../up", "http://zelk.test:8200/up"},
      {"?only=query", "http://zelk.test:8200/api/resolve?only=query"},
      {"//cdn.test/x", "http://cdn.test/x"},
      {"https://elsewhere.test/y", "https://elsewhere.test/y"},
  };
  for (const auto& [location, expected] : cases) {
    const base::Result<std::string> resolved = resolveReference(base, location);
    ASSERT_TRUE(resolved.ok()) << location << ": " << resolved.error();
    EXPECT_EQ(*resolved, expected) << location;
  }
  const base::Result<std::string> bad = resolveReference(base, "http://[::1");
  EXPECT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(RequestUrlTest, DomainOrSubdomain) {
  EXPECT_TRUE(isDomainOrSubdomain("zelk.test", "zelk.test"));
  EXPECT_TRUE(isDomainOrSubdomain("a.b.zelk.test", "zelk.test"));
  EXPECT_FALSE(isDomainOrSubdomain("evilzelk.test", "zelk.test"));
  EXPECT_FALSE(isDomainOrSubdomain("zelk.test", "api.zelk.test"));
  EXPECT_FALSE(isDomainOrSubdomain("::1%.zelk.test", "zelk.test"));
  EXPECT_FALSE(isDomainOrSubdomain("127.0.0.2", "127.0.0.1"));
}

}  // namespace
}  // namespace zelk::httpclient
