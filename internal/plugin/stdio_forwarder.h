// Carries what the process writes to fds 1 and 2 to the client's StreamStdio
// call: both descriptors are redirected into pipes, and one reader thread
// queues chunks of at most 1 KiB until a stream takes them. A stream learns
// of new chunks from its listener.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/result.h"

namespace zelk::plugin {

class StdioForwarder {
 public:
  enum class Channel { Stdout = 1, Stderr = 2 };
  struct Chunk {
    Channel channel;
    std::string data;
  };

  static constexpr size_t kChunkSize = 1024;
  // Queued bytes kept while no stream reads them; older chunks are dropped.
  static constexpr size_t kMaxQueued = 1 << 20;

  StdioForwarder() = default;
  StdioForwarder(const StdioForwarder&) = delete;
  StdioForwarder& operator=(const StdioForwarder&) = delete;
  ~StdioForwarder();

  // Redirects fds 1 and 2 into pipes and starts the reader.
  base::Status start();

  // The oldest queued chunk, or nullopt when there is none or after close().
  std::optional<Chunk> take();

  // Called (on the reader's thread, or on close()'s) whenever a chunk was
  // queued and once after close(); replaces the previous listener. Must
  // not block.
  void setListener(std::function<void()> listener);

  // Makes streams end (server shutdown).
  void close();
  bool closed();

  // Points fd 1 at /dev/null and fd 2 at `stderrFd` (when >= 0, else
  // /dev/null), so the reader sees end of file, and joins it.
  void stop(int stderrFd);

 private:
  // The reader thread's top function. Nothing in it throws: a chunk that
  // cannot be queued is dropped and reading goes on, so the pipes never fill
  // up with nobody draining them (writes to fds 1 and 2 would then block).
  void readLoop(int outFd, int errFd) noexcept;
  bool readChunk(int fd, Channel channel) noexcept;

  void notifyListener() noexcept;

  std::mutex mutex_;
  std::function<void()> listener_;
  std::deque<Chunk> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  int wakeFd_ = -1;  // eventfd that tells the reader to finish
  std::thread reader_;
};

}  // namespace zelk::plugin
