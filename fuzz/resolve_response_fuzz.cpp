// The resolve API's JSON answer: the syntax check agrees with a strict JSON
// parser, the text it passes is normalised into a form that parser always
// accepts (so the decoder never meets a parse error), decoded secrets are
// valid UTF-8, and a body written back from them decodes to the same map.
//
// Input: the response body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "internal/base/json_quote.h"
#include "internal/base/utf8.h"
#include "internal/provider/json_syntax_check.h"
#include "internal/provider/json_text_normalize.h"
#include "internal/provider/resolve_response_json.h"

using zelk::fuzz::printable;

namespace {

constexpr auto kUnicode = zelk::base::JsonControlEscapes::Unicode;

bool strictParserAccepts(std::string_view text) {
  try {
    return nlohmann::json::accept(text);
  } catch (...) {
    return false;
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string secretsBody(const std::map<std::string, std::string>& secrets) {
  std::string body = "{\"secrets\":{";
  bool first = true;
  for (const auto& [key, value] : secrets) {
    if (!first) body += ',';
    first = false;
    body += zelk::base::jsonQuote(key, kUnicode) + ':' + zelk::base::jsonQuote(value, kUnicode);
  }
  return body + "}}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> syntaxError = zelk::provider::checkJsonSyntax(body);
  // A strict parser that accepts the text means the check must too. That
  // parser's own extensions are left out: a leading byte-order mark, and a
  // NUL taken as the end of input. Nesting stays below the check's limit.
  if (!startsWith(body, "\xEF\xBB\xBF") && body.find('\0') == std::string_view::npos &&
      size < 10000 && strictParserAccepts(body)) {
    ZELK_FUZZ_CHECK(!syntaxError, "check refused valid JSON: " + *syntaxError);
  }
  if (syntaxError) {
    ZELK_FUZZ_CHECK(startsWith(*syntaxError, "invalid character ") ||
                        *syntaxError == "unexpected end of JSON input" ||
                        *syntaxError == "exceeded max depth",
                    "unexpected syntax error text: " + *syntaxError);
  } else {
    const std::string normalized = zelk::provider::normalizeJsonText(body);
    ZELK_FUZZ_CHECK(strictParserAccepts(normalized),
                    "normalised text is not strict JSON: " + printable(normalized));
    ZELK_FUZZ_CHECK(zelk::provider::normalizeJsonText(normalized) == normalized,
                    "normalising is not idempotent: " + printable(normalized));
  }

  zelk::provider::resolveResponse response;
  const std::optional<std::string> error = zelk::provider::decodeResolveResponse(body, response);
  if (error) {
    ZELK_FUZZ_CHECK(
        syntaxError ? *error == *syntaxError : startsWith(*error, "json: cannot unmarshal "),
        "unexpected decode error: " + *error);
    return 0;
  }
  ZELK_FUZZ_CHECK(!syntaxError, "decoded a body the check refused");
  if (!response.Secrets) return 0;

  for (const auto& [key, value] : *response.Secrets) {
    ZELK_FUZZ_CHECK(zelk::base::isValidUtf8(key) && zelk::base::isValidUtf8(value),
                    "invalid UTF-8 in " + printable(key) + " = " + printable(value));
  }
  const std::string written = secretsBody(*response.Secrets);
  zelk::provider::resolveResponse back;
  const std::optional<std::string> backError = zelk::provider::decodeResolveResponse(written, back);
  ZELK_FUZZ_CHECK(!backError, "written-back body refused: " + backError.value_or(""));
  ZELK_FUZZ_CHECK(back.Secrets == response.Secrets,
                  "written-back body decodes differently: " + printable(written));
  return 0;
}
