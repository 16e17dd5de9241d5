// The resolve API's JSON answer: the syntax check agrees with the
// framework's strict JSON reader (written apart from it), the one-pass
// decoder gives what a plain walk of that reader's tree gives, decoded
// secrets are valid UTF-8, and a body written back from them decodes to the
// same map.
//
// Input: the response body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "internal/base/json_quote.h"
#include "internal/base/result.h"
#include "internal/base/utf8.h"
#include "internal/framework/json_text.h"
#include "internal/provider/json_syntax_check.h"
#include "internal/provider/resolve_response_json.h"

using zelk::framework::JsonValue;
using zelk::fuzz::printable;

namespace {

constexpr auto kUnicode = zelk::base::JsonControlEscapes::Unicode;

// Deep enough for any input the fuzzer grows, shallow enough for the stack.
constexpr int kMaxOpenContainers = 512;

using Decoded = zelk::base::Result<zelk::provider::resolveResponse>;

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

// "secrets" ignoring ASCII case, with U+017F (long s) as an "s".
bool namesSecrets(std::string name) {
  for (std::size_t at; (at = name.find("\xC5\xBF")) != std::string::npos;) name.replace(at, 2, "s");
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "secrets";
}

// The decoder's rules applied to a parsed tree; the first type error wins.
Decoded referenceDecode(const JsonValue& root) {
  zelk::provider::resolveResponse out;
  std::optional<std::string> error;
  const auto mismatch = [&](JsonValue::Kind kind, const char* target) {
    if (!error)
      error = std::string("json: cannot unmarshal ") + zelk::framework::jsonKindName(kind) +
              " into " + target;
  };
  if (root.kind == JsonValue::Kind::Null) return out;
  if (root.kind != JsonValue::Kind::Object) {
    mismatch(root.kind, "the response body of type object");
    return zelk::base::Error{*error};
  }
  for (const auto& [name, member] : root.members) {
    if (!namesSecrets(name)) continue;
    if (member.kind == JsonValue::Kind::Null) {
      out.Secrets.reset();
      continue;
    }
    if (member.kind != JsonValue::Kind::Object) {
      mismatch(member.kind, "field secrets of type object");
      continue;
    }
    if (!out.Secrets) out.Secrets.emplace();
    for (const auto& [key, value] : member.members) {
      if (value.kind == JsonValue::Kind::String) {
        (*out.Secrets)[key] = value.text;
      } else if (value.kind == JsonValue::Kind::Null) {
        (*out.Secrets)[key] = "";
      } else {
        mismatch(value.kind, "a secrets value of type string");
      }
    }
  }
  if (error) return zelk::base::Error{*error};
  return out;
}

// The error text, or "none".
std::string errorOrNone(const Decoded& decoded) { return decoded.ok() ? "none" : decoded.error(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const zelk::base::Status syntax = zelk::provider::checkJsonSyntax(body);
  // What the strict reader accepts, the check must accept too; a leading
  // byte-order mark is the reader's one extension.
  std::optional<JsonValue> strict;
  if (!startsWith(body, "\xEF\xBB\xBF")) {
    zelk::base::Result<JsonValue> parsed =
        zelk::framework::parseStrictJson(body, kMaxOpenContainers);
    if (parsed) {
      strict = std::move(parsed).value();
    } else {
      ZELK_FUZZ_CHECK(parsed.error() == "JSON nested too deeply" ||
                          startsWith(parsed.error(), "invalid JSON at byte "),
                      "unexpected strict reading error: " + parsed.error());
    }
  }
  if (strict) ZELK_FUZZ_CHECK(syntax.ok(), "check refused valid JSON: " + syntax.error());
  if (!syntax) {
    ZELK_FUZZ_CHECK(startsWith(syntax.error(), "invalid character ") ||
                        syntax.error() == "unexpected end of JSON input" ||
                        syntax.error() == "exceeded max depth",
                    "unexpected syntax error text: " + syntax.error());
  }

  const Decoded response = zelk::provider::decodeResolveResponse(body);
  if (strict) {
    // Strict text has no invalid UTF-8 or unpaired surrogates to repair, so
    // both readings must agree exactly.
    const Decoded expected = referenceDecode(*strict);
    ZELK_FUZZ_CHECK(response.ok() == expected.ok() && response.error() == expected.error(),
                    "decode error differs from the reference: " + errorOrNone(response) + " vs " +
                        errorOrNone(expected));
    ZELK_FUZZ_CHECK(!response.ok() || response->Secrets == expected->Secrets,
                    "decoded secrets differ from the reference: " + printable(body));
  }
  if (!response) {
    ZELK_FUZZ_CHECK(syntax ? startsWith(response.error(), "json: cannot unmarshal ")
                           : response.error() == syntax.error(),
                    "unexpected decode error: " + response.error());
    return 0;
  }
  ZELK_FUZZ_CHECK(syntax.ok(), "decoded a body the check refused");
  if (!response->Secrets) return 0;

  for (const auto& [key, value] : *response->Secrets) {
    ZELK_FUZZ_CHECK(zelk::base::isValidUtf8(key) && zelk::base::isValidUtf8(value),
                    "invalid UTF-8 in " + printable(key) + " = " + printable(value));
  }
  const std::string written = secretsBody(*response->Secrets);
  const Decoded back = zelk::provider::decodeResolveResponse(written);
  ZELK_FUZZ_CHECK(back.ok(), "written-back body refused: " + back.error());
  ZELK_FUZZ_CHECK(back->Secrets == response->Secrets,
                  "written-back body decodes differently: " + printable(written));
  return 0;
}
