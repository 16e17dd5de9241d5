// Proxy selection from the HTTP_PROXY/HTTPS_PROXY/NO_PROXY values: never
// crashes; the answer is no proxy or the configured one (given http:// when
// it names no scheme); localhost, loopback addresses and NO_PROXY=* always
// go direct.
//
// Input: NO_PROXY, NUL, request host, NUL, proxy value, NUL, port digits.
#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/httpclient/proxy_config.h"

using zelk::fuzz::printable;
namespace http = zelk::httpclient;

namespace {

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

bool isLocal(const std::string& host) {
  std::string lower = host;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "localhost") return true;
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, kLoopback, 16) == 0 ||
         (std::memcmp(bytes, kMapped, 12) == 0 && bytes[12] == 127);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = zelk::fuzz::splitFields(data, size, 4);
  // Environment values are C strings.
  for (std::string_view field : fields)
    if (field.find('\0') != std::string_view::npos) return 0;
  const std::string host(fields[1]);
  const std::string proxy(fields[2]);
  int port = 0;
  std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), port);

  const http::ProxyConfig config{proxy, proxy, std::string(fields[0])};
  for (const char* scheme : {"http", "https"}) {
    const std::string chosen = http::proxyFor(config, scheme, host, port);
    if (chosen.empty()) continue;
    const std::string want = trimmed(proxy);
    ZELK_FUZZ_CHECK(chosen == want || chosen == "http://" + want,
                    "proxy " + printable(chosen) + " from " + printable(proxy));
    ZELK_FUZZ_CHECK(!isLocal(host), "proxy for the local host " + printable(host));
    ZELK_FUZZ_CHECK(trimmed(config.noProxy) != "*", "proxy despite NO_PROXY=*");
  }
  return 0;
}
