#include "internal/logging/log.h"

#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>

#include "internal/base/json_quote.h"
#include "internal/base/provider_address.h"
#include "internal/base/write_all.h"

namespace zelk::logging {
namespace {

// The output descriptor and whether it is a pipe, in one value so that a
// writer sees the two together: fd * 2 + (pipe ? 1 : 0), or -1 for none.
std::atomic<int> output{2 * 2};

int encodeOutput(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  return fd * 2 + (pipe ? 1 : 0);
}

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

// Writes of a record that a single write(2) may not carry whole hold it
// exclusively. Into a pipe, the kernel keeps a write of at most PIPE_BUF
// bytes in one piece, so such records share it and never wait for one
// another.
std::shared_mutex& writeMutex() {
  static auto* m = new std::shared_mutex;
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

void appendValue(std::string& out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    base::appendJsonString(out, *s, base::JsonControlEscapes::Short);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, *i);
    out.append(digits, static_cast<size_t>(result.ptr - digits));
  } else if (std::get<bool>(value)) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

// Writes `value` as exactly `width` decimal digits, zero-padded.
char* putDigits(char* p, long value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// The date, time and zone of one second, as records carry them around the
// microseconds.
struct SecondText {
  time_t second = -1;
  // The zone it was converted in: what tzset() last set.
  const char* zoneNames[2] = {nullptr, nullptr};
  long zoneOffset = 0;
  int zoneDaylight = 0;
  char date[40];  // "2006-01-02T15:04:05"
  size_t dateLength = 0;
  char zone[32];  // "Z" or "+01:00"
  size_t zoneLength = 0;
};

bool sameZone(const SecondText& text) {
  return text.zoneNames[0] == tzname[0] && text.zoneNames[1] == tzname[1] &&
         text.zoneOffset == timezone && text.zoneDaylight == daylight;
}

void formatSecond(SecondText& out, time_t second) {
  struct tm tm;
  localtime_r(&second, &tm);
  out.zoneNames[0] = tzname[0];
  out.zoneNames[1] = tzname[1];
  out.zoneOffset = timezone;
  out.zoneDaylight = daylight;
  const long year = tm.tm_year + 1900L;
  char* p = out.date;
  if (year >= 1000 && year <= 9999) {
    p = putDigits(p, year, 4);
    *p++ = '-';
    p = putDigits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = putDigits(p, tm.tm_mday, 2);
    *p++ = 'T';
    p = putDigits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_min, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_sec, 2);
  } else {
    p += strftime(out.date, sizeof out.date, "%Y-%m-%dT%H:%M:%S", &tm);
  }
  out.dateLength = static_cast<size_t>(p - out.date);
  p = out.zone;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    const long hours = off / 3600;
    if (hours > 99) {  // not a real zone; printed as printf would
      p +=
          std::snprintf(p, sizeof out.zone - 4 - static_cast<size_t>(p - out.zone), "%02ld", hours);
    } else {
      p = putDigits(p, hours, 2);
    }
    *p++ = ':';
    p = putDigits(p, (off % 3600) / 60, 2);
  }
  out.zoneLength = static_cast<size_t>(p - out.zone);
  out.second = second;
}

// The local time as records carry it, into `buf` (at least 80 bytes);
// returns its length. Offsets change on whole seconds and the zone only
// through tzset(), so each thread converts a second once and reuses the text
// for the records within it.
size_t formatTimestamp(char* buf) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local SecondText second;
  if (second.second != ts.tv_sec || !sameZone(second)) formatSecond(second, ts.tv_sec);
  char* p = buf;
  std::memcpy(p, second.date, second.dateLength);
  p += second.dateLength;
  *p++ = '.';
  p = putDigits(p, ts.tv_nsec / 1000, 6);
  std::memcpy(p, second.zone, second.zoneLength);
  p += second.zoneLength;
  *p = '\0';
  return static_cast<size_t>(p - buf);
}

// One key of a record: a reserved key with its text, or a field.
struct Entry {
  std::string_view key;
  std::string_view text;
  const FieldValue* value;  // null for a reserved key
};

// The JSON object of one record, appended to `out`. The fields are the
// concatenation of `lists`. Keys sorted bytewise like Go's map encoding; the
// reserved keys win over a field of the same name, and a later field wins
// over an earlier one.
void appendRecord(std::string& out, Level level, std::string_view module, std::string_view message,
                  std::initializer_list<const Fields*> lists, std::string_view timestamp,
                  const FieldSet* shared = nullptr) {
  size_t total = 4;
  for (const Fields* list : lists) total += list->size();
  Entry local[24];
  std::vector<Entry> heap;
  Entry* entries = local;
  if (total > std::size(local)) {
    heap.resize(total);
    entries = heap.data();
  }
  size_t count = 0;
  entries[count++] = {"@level", levelName(level), nullptr};
  entries[count++] = {"@message", message, nullptr};
  if (!module.empty()) entries[count++] = {"@module", module, nullptr};
  entries[count++] = {"@timestamp", timestamp, nullptr};
  const size_t reserved = count;
  for (const Fields* list : lists) {
    for (const auto& field : *list) {
      const std::string_view key = field.first;
      size_t at = 0;
      while (at < count && entries[at].key != key) ++at;
      if (at < reserved) continue;
      if (at < count) {
        entries[at].value = &field.second;
      } else {
        entries[count++] = {key, {}, &field.second};
      }
    }
  }
  std::sort(entries, entries + count, [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The shared fields come in key order with their text made: merged in,
  // each unless the record has its own field of that key.
  static const Fields kNoFields;
  static const std::vector<std::string> kNoText;
  const Fields& sharedFields = shared != nullptr ? shared->fields() : kNoFields;
  const std::vector<std::string>& sharedText = shared != nullptr ? shared->jsonText() : kNoText;
  size_t next = 0;
  size_t i = 0;
  out.push_back('{');
  while (i < count || next < sharedFields.size()) {
    if (i > 0 || next > 0) out.push_back(',');
    if (next < sharedFields.size() &&
        (i == count || std::string_view(sharedFields[next].first) < entries[i].key)) {
      out.append(sharedText[next++]);
      continue;
    }
    if (next < sharedFields.size() &&
        std::string_view(sharedFields[next].first) == entries[i].key) {
      ++next;  // the record's own field wins
    }
    base::appendJsonString(out, entries[i].key, base::JsonControlEscapes::Short);
    out.push_back(':');
    if (entries[i].value != nullptr) {
      appendValue(out, *entries[i].value);
    } else {
      base::appendJsonString(out, entries[i].text, base::JsonControlEscapes::Short);
    }
    ++i;
  }
  out.push_back('}');
}

// Writes whole records: one write(2), atomic on a pipe up to PIPE_BUF;
// longer text is kept whole against other writers by the exclusive lock.
void writeRecords(int fd, bool pipe, const std::string& records) {
  if (pipe && records.size() <= PIPE_BUF) {
    std::shared_lock lock(writeMutex());
    base::writeAll(fd, records);
  } else {
    std::lock_guard lock(writeMutex());
    base::writeAll(fd, records);
  }
}

// Records held back by an open Batch on this thread.
struct PendingRecords {
  int depth = 0;
  int fd = -1;
  bool pipe = false;
  std::string text;

  void flush() {
    if (!text.empty()) writeRecords(fd, pipe, text);
    text.clear();
  }
};
thread_local PendingRecords pending;

// Past this much, a batch is written out at once.
constexpr size_t kMaxBatchBytes = 16384;

void writeRecord(Level level, std::string_view module, std::string_view message,
                 std::initializer_list<const Fields*> lists, const FieldSet* shared = nullptr) {
  if (level == Level::Off) return;
  const int out = output.load();
  if (out < 0) return;
  const int fd = out / 2;
  const bool pipe = (out & 1) != 0;
  if (level < levelFor(module)) return;
  char timestamp[80];
  const size_t timestampLength = formatTimestamp(timestamp);
  if (pending.depth > 0) {
    if (pending.fd != fd) pending.flush();
    pending.fd = fd;
    pending.pipe = pipe;
    appendRecord(pending.text, level, module, message, lists,
                 std::string_view(timestamp, timestampLength), shared);
    pending.text.push_back('\n');
    if (pending.text.size() >= kMaxBatchBytes) pending.flush();
    return;
  }
  // One buffer per thread, reused: a record costs no allocation once the
  // buffer has grown to the thread's usual record size.
  thread_local std::string record;
  record.clear();
  appendRecord(record, level, module, message, lists, std::string_view(timestamp, timestampLength),
               shared);
  record.push_back('\n');
  writeRecords(fd, pipe, record);
}

}  // namespace

Batch::Batch() noexcept { ++pending.depth; }

Batch::~Batch() {
  if (--pending.depth == 0) flush();
}

void Batch::flush() noexcept {
  try {
    pending.flush();
  } catch (...) {
    pending.text.clear();
  }
}

std::string timestampNow() {
  char buf[80];
  return std::string(buf, formatTimestamp(buf));
}

void setOutputFd(int fd) { output.store(encodeOutput(fd)); }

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

bool enabled(Level level, std::string_view module) {
  return level != Level::Off && output.load() >= 0 && level >= levelFor(module);
}

std::string formatRecord(Level level, std::string_view module, std::string_view message,
                         const Fields& fields, std::string_view timestamp) {
  std::string out;
  appendRecord(out, level, module, message, {&fields}, timestamp);
  return out;
}

void write(Level level, std::string_view module, std::string_view message, const Fields& fields) {
  writeRecord(level, module, message, {&fields});
}

void write(Level level, std::string_view module, std::string_view message, const Fields& fields,
           const Fields& more) {
  writeRecord(level, module, message, {&fields, &more});
}

void write(Level level, std::string_view module, std::string_view message, const FieldSet& shared,
           const Fields& more) {
  writeRecord(level, module, message, {&more}, &shared);
}

FieldSet::FieldSet(const Fields& fields) {
  for (const auto& [key, value] : fields) set(key, value);
}

void FieldSet::set(std::string_view key, const FieldValue& value) {
  auto at = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const auto& field, std::string_view k) { return field.first < k; });
  std::string text;
  base::appendJsonString(text, key, base::JsonControlEscapes::Short);
  text.push_back(':');
  appendValue(text, value);
  const auto index = static_cast<size_t>(at - fields_.begin());
  if (at != fields_.end() && at->first == key) {
    at->second = value;
    text_[index] = std::move(text);
    return;
  }
  fields_.emplace(at, std::string(key), value);
  text_.emplace(text_.begin() + static_cast<std::ptrdiff_t>(index), std::move(text));
}

std::string newRequestId() {
  // Random bytes are fetched for 16 ids at a time.
  thread_local unsigned char pool[256];
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got < sizeof pool) {
      std::random_device rd;
      for (size_t i = got; i < sizeof pool; ++i) pool[i] = static_cast<unsigned char>(rd());
    }
    used = 0;
  }
  unsigned char b[16];
  std::memcpy(b, pool + used, sizeof b);
  std::memset(pool + used, 0, sizeof b);  // an id's bytes are not kept
  used += sizeof b;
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
