#include "internal/provider/resolve_response_json.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/provider/json_syntax_check.h"
#include "internal/provider/json_text_normalize.h"

namespace zelk::provider {
namespace {

using json = nlohmann::json;

// "secrets" compared without regard to case: ASCII letters fold to upper
// case and U+017F (long s) to "S".
bool isSecretsName(std::string_view name) {
  static constexpr std::string_view kFolded = "SECRETS";
  std::size_t matched = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c == '\xC5' && i + 1 < name.size() && name[i + 1] == '\xBF') {
      c = 'S';
      ++i;
    }
    if (matched == kFolded.size() || c != kFolded[matched]) return false;
    ++matched;
  }
  return matched == kFolded.size();
}

class ResponseHandler : public nlohmann::json_sax<json> {
 public:
  explicit ResponseHandler(resolveResponse& out) : out_(out) {}

  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("bool", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& value) override { return scalar("string", &value); }
  bool binary(binary_t&) override { return scalar("string", nullptr); }

  bool start_object(std::size_t) override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    switch (next_) {
      case Target::Record:
        containers_.push_back(Container::Record);
        break;
      case Target::SecretsField:
        if (!out_.Secrets) out_.Secrets.emplace();
        containers_.push_back(Container::Secrets);
        break;
      case Target::Element:
        mismatch("object", Target::Element);
        skipDepth_ = 1;
        break;
      case Target::Ignored:
        skipDepth_ = 1;
        break;
    }
    return true;
  }

  bool end_object() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (!containers_.empty()) {
      containers_.pop_back();
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    mismatch("array", next_);
    skipDepth_ = 1;
    return true;
  }

  bool end_array() override {
    if (skipDepth_ > 0) --skipDepth_;
    return true;
  }

  bool key(string_t& name) override {
    if (skipDepth_ > 0 || containers_.empty()) return true;
    if (containers_.back() == Container::Record) {
      next_ = isSecretsName(name) ? Target::SecretsField : Target::Ignored;
    } else {
      elementKey_ = name;
      next_ = Target::Element;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The text was validated and normalised first, so this is not expected.
    if (!error_) error_ = std::string("json: ") + e.what();
    parseFailed_ = true;
    return false;
  }

  bool parseFailed() const { return parseFailed_; }

 private:
  enum class Target { Record, SecretsField, Element, Ignored };
  enum class Container { Record, Secrets };

  bool scalar(const char* kind, string_t* text) {
    if (skipDepth_ > 0) return true;
    const bool isNull = text == nullptr && std::string_view(kind) == "null";
    switch (next_) {
      case Target::Record:
        if (!isNull) mismatch(kind, Target::Record);
        break;
      case Target::SecretsField:
        if (isNull) {
          out_.Secrets.reset();
        } else {
          mismatch(kind, Target::SecretsField);
        }
        break;
      case Target::Element:
        if (text != nullptr) {
          (*out_.Secrets)[elementKey_] = std::move(*text);
        } else if (isNull) {
          (*out_.Secrets)[elementKey_] = "";
        } else {
          mismatch(kind, Target::Element);
        }
        break;
      case Target::Ignored:
        break;
    }
    return true;
  }

  // Keeps the first type mismatch; decoding goes on.
  void mismatch(const char* kind, Target target) {
    if (error_ || target == Target::Ignored) return;
    std::string text = std::string("json: cannot unmarshal ") + kind;
    switch (target) {
      case Target::Record:
        text += std::string(" into the response body of type object");
        break;
      case Target::SecretsField:
        text += " into field secrets of type object";
        break;
      default:
        text += " into a secrets value of type string";
        break;
    }
    error_ = std::move(text);
  }

  resolveResponse& out_;
  Target next_ = Target::Record;
  std::vector<Container> containers_;
  int skipDepth_ = 0;
  std::string elementKey_;
  std::optional<std::string> error_;
  bool parseFailed_ = false;
};

}  // namespace

std::optional<std::string> decodeResolveResponse(std::string_view body, resolveResponse& out) {
  if (auto syntaxError = checkJsonSyntax(body)) return syntaxError;
  const std::string text = normalizeJsonText(body);
  resolveResponse decoded;
  ResponseHandler handler(decoded);
  try {
    json::sax_parse(text, &handler, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return std::string("json: ") + e.what();
  }
  if (handler.error()) return handler.error();
  out = std::move(decoded);
  return std::nullopt;
}

}  // namespace zelk::provider
