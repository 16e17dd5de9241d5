#include "bench/process_probe.h"

#include <time.h>

#include <fstream>
#include <string>

namespace zelk::bench {

std::optional<ProcessSample> sampleProcess(pid_t pid) {
  ProcessSample sample;
  // The per-process CPU clock counts every thread, the exited ones too, to
  // the nanosecond (/proc/PID/stat only to the clock tick).
  clockid_t clock;
  timespec ts;
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return std::nullopt;
  sample.cpuMs = ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;

  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  bool rss = false, threads = false;
  while (status >> key) {
    if (key == "VmRSS:") rss = static_cast<bool>(status >> sample.rssKib);
    if (key == "Threads:") threads = static_cast<bool>(status >> sample.threads);
    status.ignore(1 << 16, '\n');
  }
  if (!rss || !threads) return std::nullopt;
  return sample;
}

}  // namespace zelk::bench
