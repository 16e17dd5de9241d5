#include "internal/logging/log.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

namespace zelk::logging {
namespace {

std::atomic<int> outputFd{2};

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

std::mutex& writeMutex() {
  static auto* m = new std::mutex;
  return *m;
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

const char* levelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Off:
      break;
  }
  return "off";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// A JSON string the way Go's encoder writes it: HTML-significant characters
// and U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

void appendValue(std::string& out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    appendJsonString(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*i);
  } else {
    out += std::get<bool>(value) ? "true" : "false";
  }
}

}  // namespace

std::string timestampNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  n += static_cast<size_t>(
      std::snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(ts.tv_nsec / 1000)));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return buf;
}

namespace {

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void setOutputFd(int fd) { outputFd.store(fd); }

void setProviderAddress(std::string_view address) {
  // host/namespace/type, each part non-empty.
  std::string module = "provider";
  std::string var;
  size_t first = address.find('/');
  size_t second = first == std::string_view::npos ? first : address.find('/', first + 1);
  if (first != std::string_view::npos && second != std::string_view::npos && first > 0 &&
      second > first + 1 && second + 1 < address.size() &&
      address.find('/', second + 1) == std::string_view::npos) {
    module = std::string(address.substr(second + 1));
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
  std::string var;
  {
    std::lock_guard<std::mutex> lock(addressMutex());
    if (module == providerModule()) var = providerLevelVar();
  }
  if (!var.empty()) return envLevel(var.c_str(), Level::Trace);
  return Level::Trace;
}

std::string formatRecord(Level level, std::string_view module, std::string_view message,
                         const Fields& fields, std::string_view timestamp) {
  // Keys sorted bytewise like Go's map encoding; the reserved keys win over a
  // field of the same name, and a later field wins over an earlier one.
  std::vector<std::pair<std::string, FieldValue>> entries;
  entries.reserve(fields.size() + 4);
  entries.emplace_back("@level", std::string(levelName(level)));
  entries.emplace_back("@message", std::string(message));
  if (!module.empty()) entries.emplace_back("@module", std::string(module));
  entries.emplace_back("@timestamp", std::string(timestamp));
  size_t reserved = entries.size();
  for (const auto& field : fields) {
    bool clash = false;
    for (size_t i = 0; i < reserved; ++i) clash = clash || entries[i].first == field.first;
    if (clash) continue;
    auto it = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(reserved), entries.end(),
                           [&](const auto& e) { return e.first == field.first; });
    if (it != entries.end()) {
      it->second = field.second;
    } else {
      entries.push_back(field);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, entries[i].first);
    out.push_back(':');
    appendValue(out, entries[i].second);
  }
  out.push_back('}');
  return out;
}

void write(Level level, std::string_view module, std::string_view message, const Fields& fields) {
  if (level == Level::Off) return;
  int fd = outputFd.load();
  if (fd < 0) return;
  if (level < levelFor(module)) return;
  std::string record = formatRecord(level, module, message, fields, timestampNow());
  record.push_back('\n');
  std::lock_guard<std::mutex> lock(writeMutex());
  writeAll(fd, record);
}

std::string newRequestId() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof b) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0xF]);
  }
  return id;
}

}  // namespace zelk::logging
