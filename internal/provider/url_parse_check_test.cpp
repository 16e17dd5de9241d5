/*
 * Runs `checkRequestUrl` over two tables, one of URLs it must let through and one of URLs it must
 * refuse with an exact message. The `shown` argument is left at its default, so the messages quote
 * the URLs themselves.
 */
#include "internal/provider/url_parse_check.h"

#include <gtest/gtest.h>

namespace zelk::provider {
namespace {

TEST(UrlParseCheck, Accepted) {
  const char* urls[] = {
      "http://127.0.0.1:8080/api/resolve?env=prod&project=shop",
      "https://zelk.example.com//api/resolve?env=prod&project=shop",
      "http://h/base/path/api/resolve?env=a",
      "zelk.example.com/api/resolve?env=prod",  // no scheme: fails when sending
      "localhost:8080/api/resolve?env=prod",    // "localhost" read as a scheme
      "ftp://h/api/resolve?env=prod",           // unsupported scheme: send step
      "http:///api/resolve?env=a",              // no host: send step
      "http://user:p%40ss@h/api",
      "http://h/api?%zz&%",  // the query is not checked
      "http://[::1]:8080/api",
      "http://[fe80::1%25en0]:80/api",
      "http://h%C3%A9/api",
      "http://h\xC3\xA9llo/api",
      "http://h:/api",
      "http://h/a%20b/api",
      "mailto:%zz",  // opaque
      "http://h/x#frag",
      "",
  };
  for (const char* url : urls) {
    const base::Status got = checkRequestUrl(url);
    EXPECT_TRUE(got.ok()) << url << ": " << got.error();
  }
}

TEST(UrlParseCheck, Rejected) {
  // `want` is the full error text, with control bytes and quotes in their escaped form.
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://h/api\n?env=a",
       "parse \"http://h/api\\n?env=a\": net/url: invalid control "
       "character in URL"},
      {"http://h/a\x7F", "parse \"http://h/a\\x7f\": net/url: invalid control character in URL"},
      {"http://h\x01/x#frag\n",
       "parse \"http://h\\x01/x\": net/url: invalid control character "
       "in URL"},
      {"http://h:x/api", "parse \"http://h:x/api\": invalid port \":x\" after host"},
      {"http://h:80:x/api", "parse \"http://h:80:x/api\": invalid port \":x\" after host"},
      {":8080/api/resolve?env=a", "parse \":8080/api/resolve?env=a\": missing protocol scheme"},
      {"127.0.0.1:8080/api/resolve?env=a",
       "parse \"127.0.0.1:8080/api/resolve?env=a\": first path segment in URL cannot contain "
       "colon"},
      {"http://[::1/api", "parse \"http://[::1/api\": missing ']' in host"},
      {"http://[::1]x/api", "parse \"http://[::1]x/api\": invalid port \"x\" after host"},
      {"http://h%zz/api", "parse \"http://h%zz/api\": invalid URL escape \"%zz\""},
      {"http://h%41/api", "parse \"http://h%41/api\": invalid URL escape \"%41\""},
      {"http://[fe80::1%25%2F]/api",
       "parse \"http://[fe80::1%25%2F]/api\": invalid URL escape \"%2F\""},
      {"http://h^/api", "parse \"http://h^/api\": invalid character \"^\" in host name"},
      {"http://h h/api", "parse \"http://h h/api\": invalid character \" \" in host name"},
      {"http://us{er@h/api", "parse \"http://us{er@h/api\": net/url: invalid userinfo"},
      {"http://u%zz:p@h/api", "parse \"http://u%zz:p@h/api\": invalid URL escape \"%zz\""},
      {"http://h/a%zz/api", "parse \"http://h/a%zz/api\": invalid URL escape \"%zz\""},
      {"http://h/a%2", "parse \"http://h/a%2\": invalid URL escape \"%2\""},
      {"//h:x/api", "parse \"//h:x/api\": invalid port \":x\" after host"},
      // A bad fragment names the whole URL.
      {"http://h/x#%zz", "parse \"http://h/x#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    const base::Status got = checkRequestUrl(c.url);
    EXPECT_FALSE(got.ok()) << c.url;
    // Compares the whole message, so a change of wording, or of the order in which the checks run,
    // can show up here.
    EXPECT_EQ(got.error(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace zelk::provider
