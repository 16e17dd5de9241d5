// Launch benchmark: what one launch of a plugin binary costs, as Terraform
// launches it, for several binaries launched in turn (interleaved, so that
// drift in the machine's load hits all of them alike). Usage:
//   zelk_launch_bench [--runs N] [--settle-ms MS] BINARY...
// Each round launches every binary once with the handshake cookie and a
// P-521 client certificate (made once, before timing, as the CLI does) and
// once without the cookie; the order rotates from round to round. One JSON
// line per launch on stdout:
//   {"kind":"handshake","binary":I,"round":R,"ms":..,"line_cpu_ms":..,"cpu_ms":..,"rss_kib":..,
//    "threads":..}
//     ms: exec to the handshake line; line_cpu_ms: CPU used when the line
//     arrived; the rest SETTLE ms after the line
//   {"kind":"nocookie","binary":I,"round":R,"wall_ms":..,"cpu_ms":..,"status":..}
// bench/compare turns them into a table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/cookieless_launch.h"
#include "bench/process_probe.h"
#include "internal/plugin/testing/plugin_harness.h"

namespace {

using zelk::plugin::testing::LaunchOptions;
using zelk::plugin::testing::PluginProcess;
using Clock = std::chrono::steady_clock;

struct Settings {
  int runs = 20;
  std::chrono::milliseconds settle{200};
  std::vector<std::string> binaries;
};

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--runs" || arg == "--settle-ms") && i + 1 < argc) {
      int value = std::atoi(argv[++i]);
      if (value <= 0) return false;
      if (arg == "--runs")
        s.runs = value;
      else
        s.settle = std::chrono::milliseconds(value);
    } else if (arg.starts_with("-")) {
      return false;
    } else {
      s.binaries.push_back(arg);
    }
  }
  return !s.binaries.empty();
}

// One launch with the cookie; prints its line unless `print` is false.
bool handshakeLaunch(const Settings& s, LaunchOptions options, size_t index, int round,
                     bool print) {
  options.binary = s.binaries[index];
  auto start = Clock::now();
  auto started = zelk::plugin::testing::startServing(options);
  if (!started) {
    std::fprintf(stderr, "%s: launch failed: %s\n", options.binary.c_str(),
                 started.error().c_str());
    return false;
  }
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  auto handshake = Clock::now();
  // Start-up work, less exposed to the machine's load than the wall time.
  auto atLine = zelk::bench::sampleProcess(p->pid());
  std::this_thread::sleep_until(handshake + s.settle);
  auto sample = zelk::bench::sampleProcess(p->pid());
  if (!sample || !atLine) {
    std::fprintf(stderr, "%s: could not read /proc for pid %d\n", options.binary.c_str(),
                 static_cast<int>(p->pid()));
    return false;
  }
  // Some plugins stop their server inside Shutdown, before the answer
  // leaves; a clean exit is what counts.
  grpc::Status status = p->shutdown();
  auto exit = p->waitExit(std::chrono::seconds(5));
  if (exit != 0) {
    std::fprintf(stderr, "%s: Shutdown: %s; exit status %d\n", options.binary.c_str(),
                 status.ok() ? "ok" : status.error_message().c_str(), exit ? *exit : -1);
    return false;
  }
  if (print) {
    std::printf(
        "{\"kind\":\"handshake\",\"binary\":%zu,\"round\":%d,\"ms\":%.3f,\"line_cpu_ms\":%.3f,"
        "\"cpu_ms\":%.3f,"
        "\"rss_kib\":%ld,\"threads\":%ld}\n",
        index, round, std::chrono::duration<double, std::milli>(handshake - start).count(),
        atLine->cpuMs, sample->cpuMs, sample->rssKib, sample->threads);
  }
  return true;
}

bool cookielessLaunch(const Settings& s, size_t index, int round, bool print) {
  const zelk::base::Result<zelk::bench::ExitCost> measured =
      zelk::bench::runWithoutCookie(s.binaries[index]);
  if (!measured) {
    std::fprintf(stderr, "%s\n", measured.error().c_str());
    return false;
  }
  const zelk::bench::ExitCost& cost = *measured;
  if (print) {
    std::printf(
        "{\"kind\":\"nocookie\",\"binary\":%zu,\"round\":%d,\"wall_ms\":%.3f,\"cpu_ms\":%.3f,"
        "\"status\":%d}\n",
        index, round, cost.wallMs, cost.cpuMs, cost.status);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr, "usage: %s [--runs N] [--settle-ms MS] BINARY...\n", argv[0]);
    return 2;
  }
  LaunchOptions options;
  auto clientCertificate =
      zelk::plugin::makeSelfSignedCertificate(zelk::plugin::clientCertificateProfile());
  if (!clientCertificate) {
    std::fprintf(stderr, "%s\n", clientCertificate.error().c_str());
    return 1;
  }
  options.clientCertificate = std::move(*clientCertificate);
  size_t n = s.binaries.size();
  // Round -1 warms the page cache and is not printed.
  for (int round = -1; round < s.runs; ++round) {
    for (size_t k = 0; k < n; ++k) {
      size_t index = (k + static_cast<size_t>(round + 1)) % n;
      if (!handshakeLaunch(s, options, index, round, round >= 0)) return 1;
    }
    for (size_t k = 0; k < n; ++k) {
      size_t index = (k + static_cast<size_t>(round + 1)) % n;
      if (!cookielessLaunch(s, index, round, round >= 0)) return 1;
    }
    std::fflush(stdout);
  }
  return 0;
}
