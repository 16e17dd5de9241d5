// A launch without the handshake cookie: as when a user runs the provider
// binary by hand. It should print its note and exit at once.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace zelk::bench {

struct ExitCost {
  double wallMs = 0;  // spawn to reaped
  double cpuMs = 0;   // user + system
  // No peak RSS: the child's would include the spawner's pages from
  // before exec.
  int status = -1;  // exit code, 128 + signal when killed
};

// Runs `binary` with the caller's environment less the launch variables,
// stdin and output on /dev/null.
base::Result<ExitCost> runWithoutCookie(const std::string& binary);

}  // namespace zelk::bench
