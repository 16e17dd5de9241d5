// Reading request URLs: scheme and host checks, password redaction and
// redirect targets.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace zelk::httpclient {

struct UrlParts {
  std::string scheme;         // lower case; "" when the URL has none
  bool hasAuthority = false;  // "scheme://..."
  std::string host;           // lower case, without brackets or port
  int port = 0;               // the explicit port, or 0
  bool portValid = true;
};

UrlParts splitUrl(const std::string& url);

// 443 for https and 80 otherwise when the URL names no port.
int effectivePort(const UrlParts& parts);

// `url` with its path escaped as a Go client sends it: a path that holds a
// byte which must be escaped there (a space, '"', '<', '>', '\\', '^', '`',
// '{', '|', '}', a control or non-ASCII byte) is decoded and escaped anew,
// with upper-case hex; a path without one is left as written. Scheme,
// authority, query and fragment are left alone.
std::string escapeUrlPath(const std::string& url);

// `url` with the password of its userinfo shown as "***".
std::string redactUrl(const std::string& url);

// Resolves a Location value against the URL it came from; the error is the
// parser's reason.
base::Result<std::string> resolveReference(const std::string& base, const std::string& location);

// True when `sub` is `parent` or one of its subdomains (lower-case names).
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent);

}  // namespace zelk::httpclient
