/*
 * Decides whether a request goes through a proxy and through which one. proxyFor picks a value by
 * scheme, then a local host or a match in the NO_PROXY list turns the answer into "", a direct
 * connection. Names and list entries are both lower-cased before they meet, and addresses are
 * compared as parsed bytes, not as text. The list is parsed again on each call; only the
 * environment's configuration is kept, in a static that later calls share.
 */
#include "internal/httpclient/proxy_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace zelk::httpclient {
namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the lower-case name still gets its turn.
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return "";
}

std::string toLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// An IP address in a comparable form: family and 16 bytes.
struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
  // An IPv4 address fills only the first 4 bytes; the other 12 must stay zero for this comparison
  // to work.
  bool operator==(const Ip& other) const {
    return family == other.family && std::memcmp(bytes, other.bytes, 16) == 0;
  }
};

std::optional<Ip> parseIp(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      std::memset(ip.bytes + 4, 0, 12);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.family == AF_INET) {
    return ip.bytes[0] == 127;
  }
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, kLoopback6, 16) == 0;
}

bool inCidr(const Ip& ip, const Ip& network, int prefix) {
  if (ip.family != network.family) {
    return false;
  }
  for (int bit = 0; bit < prefix; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((ip.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) {
      return false;
    }
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  auto colon = text.find(':');
  // A second colon means a bare IPv6 address, not a port. On false, `host` and `port` are left as
  // they were, which excluded() relies on.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return false;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// True when NO_PROXY excludes host:port. `host` is lower case.
bool excluded(const std::string& noProxy, const std::string& host, const std::string& port,
              const std::optional<Ip>& ip) {
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    std::string entry = toLower(trim(noProxy.substr(start, comma - start)));
    // After the last entry this steps past the end, which stops the loop.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    // IP/prefix
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto network = parseIp(entry.substr(0, slash));
      int prefix = -1;
      try {
        // stoi throws when there is no number or it is too large; `prefix` then stays -1 and the
        // entry matches nothing.
        prefix = std::stoi(entry.substr(slash + 1));
      } catch (...) {
      }
      int bits = network && network->family == AF_INET ? 32 : 128;
      if (network && ip && prefix >= 0 && prefix <= bits && inCidr(*ip, *network, prefix)) {
        return true;
      }
      continue;
    }
    std::string entryHost = entry;
    std::string entryPort;
    if (splitHostPort(entry, entryHost, entryPort)) {
      if (entryHost.empty()) {
        continue;  // ":80" alone is malformed
      }
    } else if (entry.front() == '[' && entry.back() == ']') {
      // Brackets come off because parseIp reads only the bare address, as in "[2001:db8::7]".
      entryHost = entry.substr(1, entry.size() - 2);
    }
    if (entryHost.empty()) {
      continue;  // "[]": no host to match
    }
    if (auto entryIp = parseIp(entryHost)) {
      if (ip && *ip == *entryIp && (entryPort.empty() || entryPort == port)) {
        return true;
      }
      continue;
    }
    if (ip) {
      continue;  // names never match IP literals
    }
    // "example.com" matches it and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    bool matchSelf = true;
    if (entryHost.rfind("*.", 0) == 0) {
      entryHost.erase(0, 1);
    }
    if (entryHost.front() == '.') {
      matchSelf = false;
    } else {
      // The leading dot keeps the match on a label boundary: "internal.corp" becomes
      // ".internal.corp", which ends "api.internal.corp" but not "xinternal.corp".
      entryHost = "." + entryHost;
    }
    bool suffix = host.size() > entryHost.size() &&
                  host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0;
    if ((suffix || (matchSelf && host == entryHost.substr(1))) &&
        (entryPort.empty() || entryPort == port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                     envAny("NO_PROXY", "no_proxy")};
}

const ProxyConfig& environmentProxyConfig() {
  // Initialised once even when several threads call first; changes to the environment after that
  // are not seen here.
  static const ProxyConfig config = ProxyConfig::fromEnvironment();
  return config;
}

std::string proxyFor(const ProxyConfig& config, const std::string& scheme, const std::string& host,
                     int port) {
  // A scheme other than http and https gets no proxy.
  std::string proxy = scheme == "https"  ? config.httpsProxy
                      : scheme == "http" ? config.httpProxy
                                         : "";
  proxy = trim(proxy);
  if (proxy.empty()) {
    return "";
  }
  std::string lowerHost = toLower(host);
  if (lowerHost == "localhost") {
    return "";
  }
  // Empty when the host is a name; excluded() then tries only the name entries and "*".
  auto ip = parseIp(lowerHost);
  if (ip && isLoopback(*ip)) {
    return "";
  }
  if (excluded(config.noProxy, lowerHost, std::to_string(port), ip)) {
    return "";
  }
  if (proxy.find("://") == std::string::npos) {
    proxy = "http://" + proxy;
  }
  return proxy;
}

}  // namespace zelk::httpclient
