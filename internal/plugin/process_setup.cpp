#include "internal/plugin/process_setup.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zelk::plugin {

void openStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd` itself when the ones below are
    // open; inheritable, as a standard descriptor is.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void clearLeakingVariables() noexcept {
  for (const char* name : kLeakingVariables) unsetenv(name);
}

void setDumpable(bool dumpable) noexcept { prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0, 0, 0, 0); }

void useOneMallocArena() noexcept { mallopt(M_ARENA_MAX, 1); }

void ignoreOpenSslConfiguration() noexcept {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void raiseOpenFileLimit() noexcept {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kMaxOpenFileLimit
                            ? kMaxOpenFileLimit
                            : limit.rlim_max;
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  // A refusal (a hard limit above the kernel's nr_open) leaves the limit as
  // it was.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void prepareProcess() noexcept {
  openStandardDescriptors();
  clearLeakingVariables();
  setDumpable(false);
  useOneMallocArena();
  ignoreOpenSslConfiguration();
  raiseOpenFileLimit();
}

}  // namespace zelk::plugin
