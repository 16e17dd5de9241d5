// Notices the end of the process that launched the plugin. A plugin whose
// client was killed would otherwise serve on forever, holding the token in
// memory and its socket in place.
//
// The parent process itself is watched, through a pidfd where the kernel has
// them, else by polling for a change of getppid(). PR_SET_PDEATHSIG is no
// substitute: it fires when the parent *thread* that forked ends, which in a
// Go client happens while the process lives on.
//
//   ParentWatch parent = ParentWatch::ofParent();
//   if (waitForShutdownOrParentExit(shutdownFd, parent) == WaitEnd::ParentExited) ...
#pragma once

#include <sys/types.h>

#include <chrono>

#include "internal/plugin/output_pipe_watch.h"

namespace zelk::plugin {

class ParentWatch {
 public:
  // Watches the current parent. `pollOnly` skips the pidfd (tests of the
  // fallback).
  static ParentWatch ofParent(bool pollOnly = false) noexcept;
  // Watches nothing: the wait below ends only on shutdown.
  static ParentWatch none() noexcept { return ParentWatch(-1, -1); }

  ~ParentWatch();
  ParentWatch(ParentWatch&& other) noexcept;
  ParentWatch& operator=(ParentWatch&&) = delete;
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  bool watching() const noexcept { return parent_ > 0; }
  // The pidfd, or -1 when the watch polls getppid() instead.
  int pidfd() const noexcept { return pidfd_; }
  // Whether the parent has ended (its pidfd is readable, or the process was
  // handed to another parent).
  bool parentExited() const noexcept;

 private:
  ParentWatch(pid_t parent, int pidfd) noexcept : parent_(parent), pidfd_(pidfd) {}
  pid_t parent_;
  int pidfd_;
};

enum class WaitEnd { Shutdown, ParentExited, OutputClosed };

// How often the fallback looks at getppid().
inline constexpr std::chrono::milliseconds kParentPollInterval{250};

// Blocks until `shutdownFd` (an eventfd) is signalled, consuming the signal,
// the watched parent ends, or a watched output pipe loses its reader.
WaitEnd waitForShutdownOrParentExit(
    int shutdownFd, const ParentWatch& parent,
    const OutputPipeWatch& outputs = OutputPipeWatch::none()) noexcept;

}  // namespace zelk::plugin
