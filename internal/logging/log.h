// Structured log records for the plugin platform.
//
// Records are single-line JSON objects in the format Terraform's plugin
// client parses from a provider's stderr: string "@level", "@message",
// "@module" and "@timestamp" (local time, six fractional digits), plus
// top-level fields. Levels are read from the environment at every call:
//   "sdk"            TF_LOG_SDK            (default trace)
//   "sdk.proto"      TF_LOG_SDK_PROTO      (default: level of "sdk")
//   "sdk.framework"  TF_LOG_SDK_FRAMEWORK  (default: level of "sdk")
//   provider module  TF_LOG_PROVIDER_<TYPE> (default trace)
// Callers never pass configuration values, state values, tokens or headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

using FieldValue = std::variant<std::string, std::int64_t, bool>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// Where records go: the stderr the process started with. The plugin host
// sets this once, before it redirects fd 2; -1 disables logging (default 2).
void setOutputFd(int fd);

// Provider address, e.g. "registry.terraform.io/zelklab/zelk". Fixes the
// provider module name (the type, "-" -> "_") and its level variable.
void setProviderAddress(std::string_view address);

// Effective level for a module, read from the environment now.
Level levelFor(std::string_view module);

// Whether a record of `level` for `module` would be written now; lets a
// caller skip building fields nobody reads.
bool enabled(Level level, std::string_view module);

// Fields that many records share (a call's tf_rpc, tf_req_id, ...), kept
// in key order with their JSON text made once: a record copies them instead
// of quoting them again.
class FieldSet {
 public:
  FieldSet() = default;
  explicit FieldSet(const Fields& fields);
  // Adds a field, or replaces the value of the one with that key.
  void set(std::string_view key, const FieldValue& value);
  // In key order, each key once.
  const Fields& fields() const { return fields_; }
  // "\"key\":value" of each field, in the same order.
  const std::vector<std::string>& jsonText() const { return text_; }

 private:
  Fields fields_;
  std::vector<std::string> text_;
};

// Writes one record when `level` passes the module's level. Thread-safe;
// each record is written with a single write(2).
void write(Level level, std::string_view module, std::string_view message,
           const Fields& fields = {});
// The same with the fields of `fields` followed by those of `more`, as if
// they were one list (a later field wins over an earlier one).
void write(Level level, std::string_view module, std::string_view message, const Fields& fields,
           const Fields& more);

// While a Batch is alive, the records this thread writes are held back and
// written together, with one write(2), when the outermost Batch on the
// thread ends (or once 16 KiB have piled up): a call's records cost one
// system call instead of one each. Other threads' records are unaffected.
class Batch {
 public:
  Batch() noexcept;
  ~Batch();
  // Writes what this thread holds back now, batch or not: before a call's
  // answer goes out, so that its records are never behind it.
  static void flush() noexcept;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

// The same with the fields of `shared` and those of `more`; a field of
// `more` wins over a shared one with the same key.
void write(Level level, std::string_view module, std::string_view message, const FieldSet& shared,
           const Fields& more = {});

// The current local time as records carry it: 2006-01-02T15:04:05.000000
// followed by "Z" or the offset ("+02:00").
std::string timestampNow();

// The JSON text of one record (no trailing newline); exposed for tests.
std::string formatRecord(Level level, std::string_view module, std::string_view message,
                         const Fields& fields, std::string_view timestamp);

// A unique request id (random UUID, 8-4-4-4-12 lower-case hex).
std::string newRequestId();

}  // namespace zelk::logging
