// Request URLs and redirect targets: the URL check, the URL splitting the
// HTTP client does (scheme, host, port, proxy choice, redirect policy), the
// password redaction of error texts and the resolution of a Location value
// never crash; redaction keeps scheme, host and port, hides the password and
// is idempotent; path escaping keeps the endpoint and is idempotent.
//
// Input: the request URL, NUL, a Location value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/base/result.h"
#include "internal/httpclient/request_url.h"
#include "internal/provider/url_parse_check.h"

using zelk::fuzz::printable;
namespace http = zelk::httpclient;

namespace {

bool sameEndpoint(const http::UrlParts& a, const http::UrlParts& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.host == b.host &&
         a.port == b.port && a.portValid == b.portValid;
}

void checkSplitAndRedact(const std::string& url) {
  const http::UrlParts parts = http::splitUrl(url);
  const int port = http::effectivePort(parts);
  ZELK_FUZZ_CHECK(port > 0 && port <= 65535, "port " + std::to_string(port));

  const std::string redacted = http::redactUrl(url);
  ZELK_FUZZ_CHECK(sameEndpoint(http::splitUrl(redacted), parts),
                  "redaction moved the endpoint: " + printable(redacted));
  ZELK_FUZZ_CHECK(http::redactUrl(redacted) == redacted,
                  "redaction is not idempotent: " + printable(redacted));
  // user:password@ in the authority comes out as user:***@.
  if (parts.hasAuthority) {
    const std::size_t start = url.find("//") + 2;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string authority = url.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at != std::string::npos && colon < at) {
      const std::string expected =
          url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
      ZELK_FUZZ_CHECK(redacted == expected, "redacted as " + printable(redacted));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = zelk::fuzz::splitFields(data, size, 2);
  const std::string url(fields[0]);
  const std::string location(fields[1]);

  if (const zelk::base::Status checked = zelk::provider::checkRequestUrl(url); !checked) {
    ZELK_FUZZ_CHECK(checked.error().rfind("parse \"", 0) == 0,
                    "error text " + printable(checked.error()));
  }
  checkSplitAndRedact(url);

  // Path escaping touches the path alone and is idempotent.
  const std::string escaped = http::escapeUrlPath(url);
  ZELK_FUZZ_CHECK(sameEndpoint(http::splitUrl(escaped), http::splitUrl(url)),
                  "escaping moved the endpoint: " + printable(escaped));
  ZELK_FUZZ_CHECK(http::escapeUrlPath(escaped) == escaped,
                  "escaping is not idempotent: " + printable(escaped));

  // libcurl reads C strings; the client never hands it one with a NUL.
  if (url.find('\0') != std::string::npos || location.find('\0') != std::string::npos) return 0;
  const zelk::base::Result<std::string> resolved = http::resolveReference(url, location);
  if (resolved) {
    checkSplitAndRedact(*resolved);
    (void)http::isDomainOrSubdomain(http::splitUrl(*resolved).host, http::splitUrl(url).host);
  } else {
    ZELK_FUZZ_CHECK(!resolved.error().empty(), "resolution failed without a reason");
  }
  return 0;
}
