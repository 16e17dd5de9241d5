/*
 * Checks the form of a URL and returns only success or the first fault found, so the order of the
 * steps decides which message a doubly malformed URL gets. `checkRequestUrl` cuts the text at the
 * first "#", sends the front through `checkReference`, then checks the fragment. `checkReference`
 * peels off scheme, query and authority in turn, and `checkAuthority` splits user part from host.
 * All parts end in `checkEscapes`, whose `Part` argument selects the rules. The helpers work on
 * views into the caller's text and copy only for messages.
 */
#include "internal/provider/url_parse_check.h"

#include "internal/base/go_quote.h"
#include "internal/base/result.h"

namespace zelk::provider {
namespace {

// Host and Zone add rules on which bytes and escapes may appear; for the other three only the form
// of the escapes counts.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a digit that passed `isHex`; anything else would fall through to the upper-case formula.
// For example 'c' gives 2 + 10 = 12.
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
base::Status checkEscapes(std::string_view s, Part part) {
  // The step depends on the byte: 3 past a good escape, 1 past anything else.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Tests the length first, so the two digits are read only if present. In "a%2", i is 1 and 1
      // + 2 >= 3 fails it; `substr` then stops at the end and quotes "%2".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Error{"invalid URL escape " + base::goQuote(s.substr(i, 3))};
      }
      const std::string_view escape = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte: %41 is refused in a host, while %C3 (12)
      // passes.
      if (part == Part::Host && hexValue(s[i + 1]) < 8 && escape != "%25") {
        return base::Error{"invalid URL escape " + base::goQuote(escape)};
      }
      // A zone is judged by the decoded byte: %2F gives 2 << 4 | 15 = 47, a "/", and is refused,
      // while %20 passes as a space.
      if (part == Part::Zone) {
        const auto v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
        if (escape != "%25" && v != ' ' && (v >= 0x80 || mustEscapeInHost(v))) {
          return base::Error{"invalid URL escape " + base::goQuote(escape)};
        }
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up pass, so UTF-8 host names are accepted.
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && mustEscapeInHost(c)) {
      return base::Error{"invalid character " + base::goQuote(s.substr(i, 1)) + " in host name"};
    }
    ++i;
  }
  return {};
}

// Takes the port with its colon. Empty text and a bare ":" pass, and no upper limit is applied to
// the number.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Status checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error{"missing ']' in host"};
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return base::Error{"invalid port " + base::goQuote(colonPort) + " after host"};
    }
    // "%25" opens the zone, and each piece gets its own rules: "[fe80::1%25en0]:80" is checked as
    // "[fe80::1", "%25en0" and "]:80".
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (base::Status s = checkEscapes(host.substr(0, zone), Part::Host); !s) return s;
      if (base::Status s = checkEscapes(host.substr(zone, close - zone), Part::Zone); !s) return s;
      return checkEscapes(host.substr(close), Part::Host);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text from the last colon counts as the port, so "h:80:x" reports ":x".
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return base::Error{"invalid port " + base::goQuote(colonPort) + " after host"};
    }
  }
  return checkEscapes(host, Part::Host);
}

// "%" passes here because the escapes are checked afterwards, and "@" because the authority is
// split at its last one.
bool validUserinfo(std::string_view userinfo) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (const char c : userinfo) {
    if (!isAlnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

base::Status checkAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host goes first, so its fault is the one reported when the user part is bad too.
  if (base::Status s = checkHost(host); !s) return s;
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return base::Error{"net/url: invalid userinfo"};
  // The first colon ends the user name, so later ones belong to the password. With no colon,
  // `substr` takes the whole text.
  const std::size_t colon = userinfo.find(':');
  if (base::Status s = checkEscapes(userinfo.substr(0, colon), Part::UserPassword); !s) return s;
  if (colon != std::string_view::npos) {
    return checkEscapes(userinfo.substr(colon + 1), Part::UserPassword);
  }
  return {};
}

// A URL reference with its leading scheme, if any, split off.
struct SchemeSplit {
  bool hasScheme = false;
  std::string_view rest;  // what follows the scheme's ":", or the whole URL
};

base::Result<SchemeSplit> splitScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{false, url};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error{"missing protocol scheme"};
      return SchemeSplit{true, url.substr(i + 1)};
    }
    return SchemeSplit{false, url};
  }
  return SchemeSplit{false, url};
}

// Checks a URL without its fragment.
base::Status checkReference(std::string_view url) {
  // Covers the query too, which is cut off further down.
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return base::Error{"net/url: invalid control character in URL"};
  }
  if (url == "*") return {};

  const base::Result<SchemeSplit> split = splitScheme(url);
  if (!split) return base::Error{split.error()};
  const bool hasScheme = split->hasScheme;
  std::string_view rest = split->rest.substr(0, split->rest.find('?'));

  if (!rest.starts_with('/')) {
    if (hasScheme) return {};  // opaque
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error{"first path segment in URL cannot contain colon"};
    }
  }

  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    // `rest` must be set before `authority` is shortened, since both are cut from the same text.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (base::Status s = checkAuthority(authority); !s) return s;
  }
  return checkEscapes(rest, Part::Path);
}

}  // namespace

base::Status checkRequestUrl(std::string_view url, std::string (*shown)(const std::string&)) {
  // Quoting comes last, so it also escapes whatever `shown` returns.
  auto quote = [shown](std::string_view text) {
    return base::goQuote(shown ? shown(std::string(text)) : std::string(text));
  };
  const std::size_t hash = url.find('#');
  const std::string_view reference = url.substr(0, hash);
  if (base::Status cause = checkReference(reference); !cause) {
    return base::Error{"parse " + quote(reference) + ": " + cause.error()};
  }
  if (hash != std::string_view::npos) {
    if (base::Status cause = checkEscapes(url.substr(hash + 1), Part::Fragment); !cause) {
      return base::Error{"parse " + quote(url) + ": " + cause.error()};
    }
  }
  return {};
}

}  // namespace zelk::provider
