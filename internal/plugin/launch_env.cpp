#include "internal/plugin/launch_env.h"

#include <cstdint>
#include <cstring>

#include "internal/base/go_quote.h"

namespace zelk::plugin {
namespace {

// strconv.Atoi: optional sign, at least one decimal digit, and a value in
// the range of a signed 64-bit integer.
bool isWholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

bool cookieMatches(const char* cookie) {
  return cookie != nullptr && std::strcmp(cookie, kMagicCookieValue) == 0;
}

NegotiatedVersion negotiateProtocolVersion(const char* offered) {
  NegotiatedVersion negotiated;
  if (offered != nullptr && *offered != '\0') {
    std::string_view list(offered);
    while (true) {
      size_t comma = list.find(',');
      std::string_view entry = list.substr(0, comma);
      if (!isWholeNumber(entry)) {
        negotiated.messages += "server sent invalid plugin version " + base::goQuote(entry);
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Whatever was offered, this host speaks only one version (the default of
  // `version`); a client that cannot use it reports the mismatch itself.
  return negotiated;
}

}  // namespace zelk::plugin
