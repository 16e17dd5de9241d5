// Launch benchmark: time from exec to the handshake line, as Terraform sees
// it, over repeated launches of the provider binary (each one then shut down
// through the controller). Usage:
//   zelk_launch_bench [launches=20] [binary]
// Prints every sample and the median, with mutual TLS and without.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/plugin/testing/plugin_harness.h"

namespace {

using zelk::plugin::testing::LaunchOptions;
using zelk::plugin::testing::PluginProcess;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds from spawn to the handshake line for each launch; empty on failure.
std::vector<double> run(LaunchOptions options, int launches) {
  std::vector<double> samples;
  for (int i = 0; i < launches; ++i) {
    std::string error;
    auto start = std::chrono::steady_clock::now();
    auto p = PluginProcess::start(options, error);
    if (!p || !p->readHandshake(error)) {
      std::fprintf(stderr, "launch %d failed: %s\n", i + 1, error.c_str());
      return {};
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    samples.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    p->shutdown();
    if (p->waitExit(std::chrono::seconds(5)) != 0) {
      std::fprintf(stderr, "launch %d did not exit 0 after Shutdown\n", i + 1);
      return {};
    }
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  int launches = argc > 1 ? std::atoi(argv[1]) : 20;
  LaunchOptions options;
  if (argc > 2) options.binary = argv[2];
  if (launches <= 0) launches = 20;
  // The CLI makes its certificate before it starts the plugin: not timed.
  zelk::plugin::Certificate client;
  std::string error =
      zelk::plugin::makeSelfSignedCertificate(zelk::plugin::clientCertificateProfile(), client);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  options.clientCertificate = client;
  options.env["TF_LOG_SDK"] = "off";  // as a quiet run; records cost little anyway

  std::printf("binary: %s\nlaunches: %d\n", options.binary.c_str(), launches);
  for (bool tls : {true, false}) {
    options.tls = tls;
    std::vector<double> samples = run(options, launches);
    if (samples.empty()) return 1;
    std::printf("%s samples (ms):", tls ? "mTLS" : "plaintext");
    for (double s : samples) std::printf(" %.1f", s);
    std::printf("\n%s median exec->handshake: %.1f ms (min %.1f, max %.1f)\n",
                tls ? "mTLS" : "plaintext", median(samples),
                *std::min_element(samples.begin(), samples.end()),
                *std::max_element(samples.begin(), samples.end()));
  }
  return 0;
}
