// Where records go, and writing each whole (or a thread's batch of them).
#include "internal/logging/log.h"

#include <limits.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "internal/base/write_all.h"
#include "internal/logging/log_internal.h"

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

// Writes of a record that a single write(2) may not carry whole hold it
// exclusively. Into a pipe, the kernel keeps a write of at most PIPE_BUF
// bytes in one piece, so such records share it and never wait for one
// another.
std::shared_mutex& writeMutex() {
  static auto* m = new std::shared_mutex;
  return *m;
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
  char timestamp[kTimestampBufferSize];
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

void setOutputFd(int fd) { output.store(encodeOutput(fd)); }

bool enabled(Level level, std::string_view module) {
  return level != Level::Off && output.load() >= 0 && level >= levelFor(module);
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

}  // namespace zelk::logging
