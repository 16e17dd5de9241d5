// Which records are wanted: the level of each module, from the environment.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/base/provider_address.h"
#include "internal/logging/log.h"

namespace zelk::logging {
namespace {

// Never destroyed: records may be written by threads still running at exit.
std::mutex& addressMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Provider module name and its level variable; "provider" without a variable
// until an address is set (or when the address does not parse).
std::string& providerModule() {
  static auto* s = new std::string("provider");
  return *s;
}
std::string& providerLevelVar() {
  static auto* s = new std::string;
  return *s;
}

std::optional<Level> parseLevel(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

Level envLevel(const char* var, Level fallback) {
  return parseLevel(std::getenv(var)).value_or(fallback);
}

}  // namespace

void setProviderAddress(std::string_view address) {
  std::string module = "provider";
  std::string var;
  if (const auto parts = base::parseProviderAddress(address)) {
    module = std::string(parts->type);
    std::replace(module.begin(), module.end(), '-', '_');
    var = "TF_LOG_PROVIDER_";
    for (char c : module)
      var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  std::lock_guard<std::mutex> lock(addressMutex());
  providerModule() = module;
  providerLevelVar() = var;
}

Level levelFor(std::string_view module) {
  Level sdk = envLevel("TF_LOG_SDK", Level::Trace);
  if (module == "sdk") return sdk;
  if (module == "sdk.proto") return envLevel("TF_LOG_SDK_PROTO", sdk);
  if (module == "sdk.framework") return envLevel("TF_LOG_SDK_FRAMEWORK", sdk);
  if (module.substr(0, 4) == "sdk.") return sdk;
  std::lock_guard<std::mutex> lock(addressMutex());
  if (module == providerModule() && !providerLevelVar().empty()) {
    return envLevel(providerLevelVar().c_str(), Level::Trace);
  }
  return Level::Trace;
}

}  // namespace zelk::logging
