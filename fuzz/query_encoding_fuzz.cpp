// The resolve request's query: only unreserved bytes, "+" and "%XX" escapes
// go out, every component form-decodes back to its input, the keys come in
// byte order, and a URL carrying the query still passes the URL check.
//
// Input: project, NUL, environment[, NUL, folder] (no second NUL: no folder).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/base/result.h"
#include "internal/provider/query_encoding.h"
#include "internal/provider/url_parse_check.h"

using zelk::fuzz::printable;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoder writes upper-case hex only
}

// Form decoding ("+" is a space); nullopt on a byte the encoder must not write.
std::optional<std::string> formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void checkComponent(std::string_view text) {
  const std::string escaped = zelk::provider::escapeQueryComponent(text);
  const std::optional<std::string> back = formDecode(escaped);
  ZELK_FUZZ_CHECK(back && *back == text, "escaped as " + printable(escaped));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = zelk::fuzz::splitFields(data, size, 3);
  const std::string_view project = fields[0];
  const std::string_view environment = fields[1];
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> folder;
  if (project.size() + environment.size() + 2 <= raw.size()) folder = fields[2];

  for (std::string_view field : fields) checkComponent(field);

  const std::string query = zelk::provider::encodeResolveQuery(project, environment, folder);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = query.find('&', start);
    const std::string pair = query.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    ZELK_FUZZ_CHECK(eq != std::string::npos, "pair without '=' in " + printable(query));
    const std::optional<std::string> key = formDecode(pair.substr(0, eq));
    const std::optional<std::string> value = formDecode(pair.substr(eq + 1));
    ZELK_FUZZ_CHECK(key && value, "undecodable pair in " + printable(query));
    pairs.emplace_back(*key, *value);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::vector<std::pair<std::string, std::string>> expected{{"env", std::string(environment)}};
  if (folder) expected.emplace_back("folder", std::string(*folder));
  expected.emplace_back("project", std::string(project));
  ZELK_FUZZ_CHECK(pairs == expected, "query " + printable(query));

  const std::string url = "https://zelk.example/api/v1/resolve?" + query;
  const zelk::base::Status checked = zelk::provider::checkRequestUrl(url);
  ZELK_FUZZ_CHECK(checked.ok(), "URL with the query refused: " + checked.error());
  return 0;
}
