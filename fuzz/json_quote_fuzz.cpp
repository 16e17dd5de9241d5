// JSON string quoting, in both of its escape styles, and the log sink
// (records Terraform reads line by line): a strict parser
// reads the quoted text back as the UTF-8-repaired input; no raw control
// byte, newline, <, >, & or U+2028/U+2029 gets through; a log record is one
// line of one JSON object with the fields it was given. The framework's own
// JSON reader accepts whatever a strict parser accepts.
//
// Input: message, NUL, module, NUL, field key, NUL, field value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "internal/base/json_quote.h"
#include "internal/base/utf8.h"
#include "internal/framework/json_text.h"
#include "internal/logging/log.h"

using zelk::fuzz::printable;
namespace fw = zelk::framework;
namespace base = zelk::base;
using json = nlohmann::json;

namespace {

// Bytes that must never appear raw in quoted output.
void checkEscaped(std::string_view quoted) {
  for (const char ch : quoted) {
    const auto c = static_cast<unsigned char>(ch);
    ZELK_FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&',
                    "raw byte in " + printable(quoted));
  }
  ZELK_FUZZ_CHECK(quoted.find("\xE2\x80\xA8") == std::string_view::npos &&
                      quoted.find("\xE2\x80\xA9") == std::string_view::npos,
                  "raw line separator in " + printable(quoted));
}

// nullopt when a strict parser refuses `text` (a NUL it takes as the end).
std::optional<json> strictParse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !json::accept(text)) return std::nullopt;
  return json::parse(text);
}

int nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = zelk::fuzz::splitFields(data, size, 4);
  const std::string_view message = fields[0];

  for (const auto controls : {base::JsonControlEscapes::Short, base::JsonControlEscapes::Unicode}) {
    const std::string quoted = base::jsonQuote(message, controls);
    checkEscaped(quoted);
    const std::optional<json> strict = strictParse(quoted);
    ZELK_FUZZ_CHECK(
        strict && strict->is_string() && strict->get<std::string>() == base::repairUtf8(message),
        "quoted as " + printable(quoted));
    const std::optional<fw::JsonValue> own = fw::parseJson(quoted);
    ZELK_FUZZ_CHECK(
        own && own->kind == fw::JsonValue::Kind::String && own->text == base::repairUtf8(message),
        "framework reader disagrees on " + printable(quoted));
  }

  // The framework's reader (type constraints in dynamic values) against a
  // strict parser, on the raw input.
  if (message.substr(0, 3) != "\xEF\xBB\xBF" && nesting(message) <= 256 && strictParse(message)) {
    ZELK_FUZZ_CHECK(fw::parseJson(message), "framework reader refused " + printable(message));
  }

  const std::string module(fields[1]);
  const std::string key(fields[2]);
  const std::string value(fields[3]);
  const std::string record = zelk::logging::formatRecord(
      zelk::logging::Level::Info, module, message, {{key, value}}, "2026-01-02T03:04:05.000006Z");
  checkEscaped(record);
  const std::optional<json> parsed = strictParse(record);
  ZELK_FUZZ_CHECK(parsed && parsed->is_object(),
                  "record is not a JSON object: " + printable(record));
  ZELK_FUZZ_CHECK(parsed->value("@message", "") == base::repairUtf8(message),
                  "@message in " + printable(record));
  ZELK_FUZZ_CHECK(parsed->value("@level", "") == "info", "@level in " + printable(record));
  if (!module.empty()) {
    ZELK_FUZZ_CHECK(parsed->value("@module", "") == base::repairUtf8(module),
                    "@module in " + printable(record));
  }
  if (key.empty() || key[0] != '@') {
    const std::string repairedKey = base::repairUtf8(key);
    ZELK_FUZZ_CHECK(
        parsed->contains(repairedKey) && (*parsed)[repairedKey] == json(base::repairUtf8(value)),
        "field in " + printable(record));
  }
  return 0;
}
