#include "internal/provider/url_parse_check.h"

#include "internal/base/go_quote.h"

namespace zelk::provider {
namespace {

enum class Part { Path, Host, Zone, UserPassword, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether an ASCII byte must be escaped in a host (or zone) name.
bool mustEscapeInHost(unsigned char c) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return !isAlnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos;
}

// Checks the "%" escapes of one URL part and, for hosts, the bytes allowed.
std::optional<std::string> checkEscapes(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return "invalid URL escape " + base::goQuote(s.substr(i, 3));
      }
      const std::string_view escape = s.substr(i, 3);
      if (part == Part::Host && hexValue(s[i + 1]) < 8 && escape != "%25") {
        return "invalid URL escape " + base::goQuote(escape);
      }
      if (part == Part::Zone) {
        const auto v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
        if (escape != "%25" && v != ' ' && (v >= 0x80 || mustEscapeInHost(v))) {
          return "invalid URL escape " + base::goQuote(escape);
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && mustEscapeInHost(c)) {
      return "invalid character " + base::goQuote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  return std::nullopt;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return "invalid port " + base::goQuote(colonPort) + " after host";
    }
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto err = checkEscapes(host.substr(0, zone), Part::Host)) return err;
      if (auto err = checkEscapes(host.substr(zone, close - zone), Part::Zone)) return err;
      return checkEscapes(host.substr(close), Part::Host);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return "invalid port " + base::goQuote(colonPort) + " after host";
    }
  }
  return checkEscapes(host, Part::Host);
}

bool validUserinfo(std::string_view userinfo) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (const char c : userinfo) {
    if (!isAlnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> checkAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto err = checkHost(host)) return err;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return "net/url: invalid userinfo";
  const std::size_t colon = userinfo.find(':');
  if (auto err = checkEscapes(userinfo.substr(0, colon), Part::UserPassword)) return err;
  if (colon != std::string_view::npos) {
    return checkEscapes(userinfo.substr(colon + 1), Part::UserPassword);
  }
  return std::nullopt;
}

// Splits off a leading scheme. Sets `rest` to what follows it.
std::optional<std::string> splitScheme(std::string_view url, bool& hasScheme,
                                       std::string_view& rest) {
  hasScheme = false;
  rest = url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      hasScheme = true;
      rest = url.substr(i + 1);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Checks a URL without its fragment.
std::optional<std::string> checkReference(std::string_view url) {
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return "net/url: invalid control character in URL";
  }
  if (url == "*") return std::nullopt;

  bool hasScheme = false;
  std::string_view rest;
  if (auto err = splitScheme(url, hasScheme, rest)) return err;

  rest = rest.substr(0, rest.find('?'));

  if (!rest.starts_with('/')) {
    if (hasScheme) return std::nullopt;  // opaque
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }

  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto err = checkAuthority(authority)) return err;
  }
  return checkEscapes(rest, Part::Path);
}

}  // namespace

std::optional<std::string> checkRequestUrl(std::string_view url,
                                           std::string (*shown)(const std::string&)) {
  auto quote = [shown](std::string_view text) {
    return base::goQuote(shown ? shown(std::string(text)) : std::string(text));
  };
  const std::size_t hash = url.find('#');
  const std::string_view reference = url.substr(0, hash);
  if (auto cause = checkReference(reference)) {
    return "parse " + quote(reference) + ": " + *cause;
  }
  if (hash != std::string_view::npos) {
    if (auto cause = checkEscapes(url.substr(hash + 1), Part::Fragment)) {
      return "parse " + quote(url) + ": " + *cause;
    }
  }
  return std::nullopt;
}

}  // namespace zelk::provider
