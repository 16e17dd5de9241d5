// What a running process costs at one moment, read from outside it.
#pragma once

#include <sys/types.h>

#include <optional>

namespace zelk::bench {

struct ProcessSample {
  double cpuMs = 0;  // user + system time of all its threads so far
  long rssKib = 0;   // VmRSS
  long threads = 0;
};

// Nullopt when the process is gone or /proc cannot be read.
std::optional<ProcessSample> sampleProcess(pid_t pid);

}  // namespace zelk::bench
