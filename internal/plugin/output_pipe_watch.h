// Notices that the client reading the process's output has gone. The client
// reads the plugin's stdout and stderr through pipes; once every read end of
// such a pipe is closed, its write end reports POLLERR. That catches what the
// parent watch misses: a client that died before the watch started (the
// plugin's parent is then PID 1 or a subreaper) and one that launched the
// plugin through a wrapper shell, which lives on as the parent.
//
// Only pipes are watched: a terminal or /dev/null has no reader to lose.
//
//   OutputPipeWatch outputs = OutputPipeWatch::ofStandardOutputs();  // before redirecting 1, 2
//   ... if (outputs.readerGone()) ...
#pragma once

#include <array>

namespace zelk::plugin {

class OutputPipeWatch {
 public:
  // Keeps close-on-exec duplicates of those of fds 1 and 2 that are pipes,
  // so the watch survives their redirection.
  static OutputPipeWatch ofStandardOutputs() noexcept;
  // Watches nothing.
  static OutputPipeWatch none() noexcept { return OutputPipeWatch(); }

  ~OutputPipeWatch();
  OutputPipeWatch(OutputPipeWatch&& other) noexcept;
  OutputPipeWatch& operator=(OutputPipeWatch&&) = delete;
  OutputPipeWatch(const OutputPipeWatch&) = delete;
  OutputPipeWatch& operator=(const OutputPipeWatch&) = delete;

  // The kept write ends, -1 where fd 1 or 2 was no pipe. Polled with no
  // events: POLLERR is reported regardless.
  const std::array<int, 2>& fds() const noexcept { return fds_; }
  bool watching() const noexcept { return fds_[0] >= 0 || fds_[1] >= 0; }
  // Whether some watched pipe has no reader left.
  bool readerGone() const noexcept;

 private:
  OutputPipeWatch() noexcept = default;
  std::array<int, 2> fds_ = {-1, -1};
};

}  // namespace zelk::plugin
