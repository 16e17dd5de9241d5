/*
 * Turns the JSON body into an optional map while the scanner walks over it. decodeResolveResponse
 * passes a ResponseHandler to scanJson, and the handler fills the result as names, values and
 * brackets arrive. next_ says where the coming value belongs, containers_ holds the open objects
 * whose members matter, and skipDepth_ counts the nesting inside a value that is passed over. Type
 * mismatches do not stop the scan; they are looked at once the syntax is known to be good.
 */
#include "internal/provider/resolve_response_json.h"

#include <vector>

#include "internal/provider/json_string_literal.h"
#include "internal/provider/json_syntax_check.h"

namespace zelk::provider {
namespace {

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
      // The two bytes of U+017F count as one letter, so the second is stepped over.
      c = 'S';
      ++i;
    }
    // The size test has to come first: in "secretss" the eighth letter would otherwise read past
    // the end of kFolded.
    if (matched == kFolded.size() || c != kFolded[matched]) return false;
    ++matched;
  }
  // Turns down names that are only a beginning, such as "secret" with 6 of 7 letters matched.
  return matched == kFolded.size();
}

// Fills a resolveResponse from the scanner's events. Strings are decoded
// only where they are kept or compared.
class ResponseHandler : public JsonScanEvents {
 public:
  explicit ResponseHandler(resolveResponse& out) : out_(out) {}

  // Failed with the first type mismatch met, if any.
  const base::Status& status() const { return status_; }

  void scalar(Scalar kind) override {
    switch (kind) {
      case Scalar::Null:
        return value("null", nullptr);
      case Scalar::Bool:
        return value("bool", nullptr);
      case Scalar::Number:
        return value("number", nullptr);
    }
  }

  void string(std::string_view raw) override { value("string", &raw); }

  void beginObject() override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    switch (next_) {
      case Target::Record:
        containers_.push_back(Container::Record);
        break;
      case Target::SecretsField:
        // Created only when absent, so a repeated "secrets" adds to the pairs already there.
        if (!out_.Secrets) out_.Secrets.emplace();
        containers_.push_back(Container::Secrets);
        break;
      case Target::Element:
        mismatch("object", Target::Element);
        // Counts the object just opened. For {"b":{}} the depth goes 1, 2, 1, 0, and at 0 events
        // count again.
        skipDepth_ = 1;
        break;
      case Target::Ignored:
        skipDepth_ = 1;
        break;
    }
  }

  void endObject() override {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (!containers_.empty()) {
      // After the secrets object closes, the record is on top again and later names are compared
      // with "secrets".
      containers_.pop_back();
    }
  }

  void beginArray() override {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return;
    }
    // No place accepts an array. For an ignored member the call records nothing and the array is
    // just skipped.
    mismatch("array", next_);
    skipDepth_ = 1;
  }

  void endArray() override {
    if (skipDepth_ > 0) --skipDepth_;
  }

  void name(std::string_view raw) override {
    if (skipDepth_ > 0 || containers_.empty()) return;
    if (containers_.back() == Container::Record) {
      next_ = isSecretsName(decodeJsonStringLiteral(raw)) ? Target::SecretsField : Target::Ignored;
    } else {
      elementKey_ = decodeJsonStringLiteral(raw);
      next_ = Target::Element;
    }
  }

 private:
  enum class Target { Record, SecretsField, Element, Ignored };
  enum class Container { Record, Secrets };

  // A scalar: `raw` is set for a string.
  void value(const char* kind, const std::string_view* raw) {
    if (skipDepth_ > 0) return;
    const bool isNull = raw == nullptr && std::string_view(kind) == "null";
    switch (next_) {
      case Target::Record:
        if (!isNull) mismatch(kind, Target::Record);
        break;
      case Target::SecretsField:
        if (isNull) {
          // Drops pairs gathered so far; a later object starts a new map.
          out_.Secrets.reset();
        } else {
          mismatch(kind, Target::SecretsField);
        }
        break;
      case Target::Element:
        // Element is set only inside a secrets object, whose opening created the map, so
        // out_.Secrets holds a value here.
        if (raw != nullptr) {
          (*out_.Secrets)[elementKey_] = decodeJsonStringLiteral(*raw);
        } else if (isNull) {
          (*out_.Secrets)[elementKey_] = "";
        } else {
          mismatch(kind, Target::Element);
        }
        break;
      case Target::Ignored:
        break;
    }
  }

  // Keeps the first type mismatch; decoding goes on.
  void mismatch(const char* kind, Target target) {
    if (!status_ || target == Target::Ignored) return;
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
    status_ = base::Error{std::move(text)};
  }

  resolveResponse& out_;
  // The top-level value comes without a name, so its target is set from the start.
  Target next_ = Target::Record;
  std::vector<Container> containers_;
  int skipDepth_ = 0;
  std::string elementKey_;
  base::Status status_;
};

}  // namespace

base::Result<resolveResponse> decodeResolveResponse(std::string_view body) {
  resolveResponse decoded;
  ResponseHandler handler(decoded);
  // A syntax error anywhere outranks a type error met before it.
  if (base::Status syntax = scanJson(body, handler); !syntax) return base::Error{syntax.error()};
  // Pairs decoded before the mismatch are given up with the result.
  if (!handler.status()) return base::Error{handler.status().error()};
  return decoded;
}

}  // namespace zelk::provider
