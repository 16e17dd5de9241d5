#include "internal/httpclient/request_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace zelk::httpclient {
namespace {

std::string toLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Length of "scheme:" at the start of `url`, or 0 when it has no scheme.
std::size_t schemeLength(const std::string& url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) {
      continue;
    }
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    return c == ':' && i > 0 ? i + 1 : 0;
  }
  return 0;
}

// [begin, end) of the authority in `url`, or begin == end when absent.
std::pair<std::size_t, std::size_t> authorityRange(const std::string& url) {
  std::size_t start = schemeLength(url);
  if (url.compare(start, 2, "//") != 0) {
    return {0, 0};
  }
  start += 2;
  std::size_t end = url.find_first_of("/?#", start);
  return {start, end == std::string::npos ? url.size() : end};
}

struct CurluDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Go's shouldEscape for paths: unreserved and "$&+,/:;=@" stay.
bool mustEscapeInPath(unsigned char c) {
  if (std::isalnum(c) != 0 && c < 0x80) return false;
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  return kKept.find(static_cast<char>(c)) == std::string_view::npos;
}

// Whether a written path can go out as it is (Go's validEncoded).
bool validEncodedPath(std::string_view path) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]%";
  return std::all_of(path.begin(), path.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return kAllowed.find(ch) != std::string_view::npos || !mustEscapeInPath(c);
  });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escapeUrlPath(const std::string& url) {
  const std::size_t scheme = schemeLength(url);
  if (scheme == 0 || url.compare(scheme, 2, "//") != 0) return url;
  const std::size_t begin = url.find_first_of("/?#", scheme + 2);
  if (begin == std::string::npos || url[begin] != '/') return url;
  const std::size_t end = std::min(url.find_first_of("?#", begin), url.size());
  const std::string_view path(url.data() + begin, end - begin);
  if (validEncodedPath(path)) return url;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      const int high = i + 2 < path.size() ? hexDigit(path[i + 1]) : -1;
      const int low = high < 0 ? -1 : hexDigit(path[i + 2]);
      if (low < 0) return url;  // malformed; left to the URL check
      c = static_cast<unsigned char>(high << 4 | low);
      i += 2;
    }
    if (mustEscapeInPath(c)) {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xF];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return url.substr(0, begin) + escaped + url.substr(end);
}

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  std::size_t length = schemeLength(url);
  parts.scheme = length == 0 ? "" : toLower(url.substr(0, length - 1));
  auto [begin, end] = authorityRange(url);
  if (begin == end && url.compare(length, 2, "//") != 0) {
    return parts;
  }
  parts.hasAuthority = true;
  std::string authority = url.substr(begin, end - begin);
  auto at = authority.rfind('@');
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string port;
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    parts.host = hostPort.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':') {
      port = hostPort.substr(close + 2);
    }
  } else {
    auto colon = hostPort.rfind(':');
    parts.host = hostPort.substr(0, colon);
    if (colon != std::string::npos) {
      port = hostPort.substr(colon + 1);
    }
  }
  parts.host = toLower(parts.host);
  if (!port.empty()) {
    parts.portValid = port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit) &&
                      std::stoi(port) <= 65535;
    parts.port = parts.portValid ? std::stoi(port) : 0;
  }
  return parts;
}

int effectivePort(const UrlParts& parts) {
  if (parts.port != 0) {
    return parts.port;
  }
  return parts.scheme == "https" ? 443 : 80;
}

std::string redactUrl(const std::string& url) {
  auto [begin, end] = authorityRange(url);
  std::string authority = url.substr(begin, end - begin);
  auto at = authority.rfind('@');
  if (at == std::string::npos) {
    return url;
  }
  auto colon = authority.find(':');
  if (colon == std::string::npos || colon > at) {
    return url;
  }
  return url.substr(0, begin + colon + 1) + "***" + url.substr(begin + at);
}

base::Result<std::string> resolveReference(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, CurluDeleter> handle(curl_url());
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), flags);
  if (code == CURLUE_OK) {
    code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), flags);
  }
  if (code != CURLUE_OK) {
    return base::Error{curl_url_strerror(code)};
  }
  char* resolved = nullptr;
  code = curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0);
  if (code != CURLUE_OK) {
    return base::Error{curl_url_strerror(code)};
  }
  std::unique_ptr<char, decltype(&curl_free)> owned(resolved, &curl_free);
  return std::string(resolved);
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) {
    return true;
  }
  // An IPv6 literal (or zone) is never a subdomain.
  if (sub.find_first_of(":%") != std::string::npos || parent.empty()) {
    return false;
  }
  return sub.size() > parent.size() + 1 &&
         sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace zelk::httpclient
