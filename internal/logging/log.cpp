// Where records go, and writing each whole.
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

void writeRecord(Level level, std::string_view module, std::string_view message,
                 std::initializer_list<const Fields*> lists) {
  if (level == Level::Off) return;
  const int out = output.load();
  if (out < 0) return;
  const int fd = out / 2;
  const bool pipe = (out & 1) != 0;
  if (level < levelFor(module)) return;
  char timestamp[kTimestampBufferSize];
  const size_t timestampLength = formatTimestamp(timestamp);
  // One buffer per thread, reused: a record costs no allocation once the
  // buffer has grown to the thread's usual record size.
  thread_local std::string record;
  record.clear();
  appendRecord(record, level, module, message, lists, std::string_view(timestamp, timestampLength));
  record.push_back('\n');
  if (pipe && record.size() <= PIPE_BUF) {
    std::shared_lock lock(writeMutex());
    base::writeAll(fd, record);
  } else {
    std::lock_guard lock(writeMutex());
    base::writeAll(fd, record);
  }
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

}  // namespace zelk::logging
