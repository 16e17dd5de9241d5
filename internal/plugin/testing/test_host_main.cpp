// A provider process for host tests that need the process to do something
// on cue, built only with the tests:
// - SIGUSR1 makes it write "probe-stdout\n" plus 3000 'x' bytes to stdout
//   and "probe-stderr\n" to stderr (what StreamStdio must carry);
// - GetProviderSchema is never answered, cancelled or not (a call stuck in
//   flight when Shutdown arrives); on arrival it creates the file
//   ZELK_TEST_HOST_CALL_ENTERED names, so a test knows the call is in flight;
// - ZELK_TEST_HOST_ADDRESS replaces the provider address (an invalid one
//   makes serve() return an error).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/write_all.h"
#include "internal/plugin/serve.h"
#include "internal/rpc/service.h"

namespace {

class StuckProviderService : public zelk::rpc::Service {
 public:
  const char* fullName() const override { return "tfplugin6.Provider"; }
  bool serve(std::string_view method, zelk::rpc::CallPtr call) override {
    if (method != "GetProviderSchema") return false;
    if (const char* entered = std::getenv("ZELK_TEST_HOST_CALL_ENTERED")) {
      const int fd = open(entered, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    stuck_.push_back(std::move(call));
    return true;
  }

 private:
  std::vector<zelk::rpc::CallPtr> stuck_;
};

}  // namespace

int main() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // inherited by every later thread
  std::thread([usr1] {
    while (true) {
      int sig;
      if (sigwait(&usr1, &sig) != 0) continue;
      zelk::base::writeAll(1, "probe-stdout\n" + std::string(3000, 'x'));
      zelk::base::writeAll(2, "probe-stderr\n");
    }
  }).detach();

  zelk::plugin::ServeOptions options;
  const char* address = std::getenv("ZELK_TEST_HOST_ADDRESS");
  options.providerAddress = address ? address : "registry.terraform.io/zelklab/zelk";
  options.providerServiceFactory = [] { return std::make_unique<StuckProviderService>(); };
  const zelk::base::Status served = zelk::plugin::serve(options);
  if (!served) {
    std::fputs(zelk::plugin::fatalErrorLine(served.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
