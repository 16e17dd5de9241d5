// A provider process for host tests that need the process to do something
// on cue, built only with the tests:
// - SIGUSR1 makes it write "probe-stdout\n" plus 3000 'x' bytes to stdout
//   and "probe-stderr\n" to stderr (what StreamStdio must carry);
// - GetProviderSchema is never answered, cancelled or not (a call stuck in
//   flight when Shutdown arrives); on arrival it creates the file
//   ZELK_TEST_HOST_CALL_ENTERED names, so a test knows the call is in flight;
// - ZELK_TEST_HOST_ADDRESS replaces the provider address (an invalid one
//   makes serve() return an error);
// - ZELK_TEST_HOST_LATE_RECORD=<path>: once serving has started, a thread
//   holds back the record "late record" in a logging batch and creates
//   <path>.held; after serve() returns, every closed descriptor number up to
//   255 is opened on <path>, then the batch is written (a record that arrives
//   after serving, on the output it took while serving).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/write_all.h"
#include "internal/logging/log.h"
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

// Stdio forwarding has redirected fd 1 away from `original`, which happens
// after log records were pointed at the original stderr.
bool waitForForwarding(const struct stat& original) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat now {};
    if (fstat(1, &now) == 0 && (now.st_dev != original.st_dev || now.st_ino != original.st_ino)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// See ZELK_TEST_HOST_LATE_RECORD above.
class LateRecord {
 public:
  explicit LateRecord(std::string path) : path_(std::move(path)) {
    struct stat original {};
    fstat(1, &original);
    thread_ = std::thread([this, original] {
      if (!waitForForwarding(original)) return;
      zelk::logging::Batch batch;
      zelk::logging::write(zelk::logging::Level::Warn, "sdk", "late record");
      const int held = open((path_ + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (held >= 0) close(held);
      while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }

  // After serving: fills the free descriptor numbers, then lets the record go.
  void release() {
    for (int fd = 3; fd < 256; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) continue;
      const int opened = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (opened < 0) break;
      if (opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
    release_.store(true);
    thread_.join();
  }

 private:
  std::string path_;
  std::atomic<bool> release_{false};
  std::thread thread_;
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
  std::unique_ptr<LateRecord> lateRecord;
  if (const char* path = std::getenv("ZELK_TEST_HOST_LATE_RECORD")) {
    lateRecord = std::make_unique<LateRecord>(path);
  }
  const zelk::base::Status served = zelk::plugin::serve(options);
  if (lateRecord) lateRecord->release();
  if (!served) {
    std::fputs(zelk::plugin::fatalErrorLine(served.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
