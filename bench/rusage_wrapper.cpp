// Stands in for a provider binary to measure what the provider itself costs
// over a whole Terraform run. Copy it into a directory as
// terraform-provider-zelk, next to a symlink `real` to the provider binary,
// and point the CLI's dev_overrides at that directory. Every launch runs
// `real` as a child with the same arguments, environment, standard streams
// and signal state, forwards the signals a process gets from outside, and
// when the child ends appends one JSON line to rusage.jsonl in the same
// directory:
//   {"pid":..,"wall_ms":..,"user_ms":..,"sys_ms":..,"max_rss_kib":..,"status":..}
// then ends the way the child ended. The child dies with the wrapper
// (PR_SET_PDEATHSIG), so a CLI that kills the wrapper kills the provider.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH};

volatile sig_atomic_t child = 0;

void forward(int sig) noexcept {
  int saved = errno;
  if (child > 0) kill(child, sig);
  errno = saved;
}

double ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Directory of this executable, with a trailing slash.
bool ownDirectory(char (&dir)[PATH_MAX]) {
  ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
  if (n <= 0) return false;
  dir[n] = '\0';
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) return false;
  slash[1] = '\0';
  return true;
}

// dir + name into out; false when it does not fit.
bool join(char (&out)[PATH_MAX], const char* dir, const char* name) {
  int n = snprintf(out, sizeof out, "%s%s", dir, name);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

void fail(const char* what) {
  dprintf(2, "zelk_rusage_wrapper: %s: %s\n", what, strerror(errno));
  _exit(127);
}

}  // namespace

int main(int, char** argv) {
  char dir[PATH_MAX], real[PATH_MAX], log[PATH_MAX];
  if (!ownDirectory(dir)) fail("readlink /proc/self/exe");
  if (!join(real, dir, "real") || !join(log, dir, "rusage.jsonl")) {
    errno = ENAMETOOLONG;
    fail(dir);
  }

  // Block what we forward until the child's pid is known; the child gets
  // the mask and dispositions we were started with (a signal we catch goes
  // back to its default at exec, an ignored one stays ignored).
  sigset_t forwarded, original;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  sigprocmask(SIG_BLOCK, &forwarded, &original);
  bool caught[NSIG] = {};
  for (int sig : kForwarded) {
    struct sigaction old, action = {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
    caught[sig] = true;
  }

  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    for (int sig : kForwarded) {
      if (caught[sig]) signal(sig, SIG_DFL);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(127);  // the wrapper is already gone
    sigprocmask(SIG_SETMASK, &original, nullptr);
    execv(real, argv);
    fail(real);
  }
  child = pid;
  sigprocmask(SIG_SETMASK, &original, nullptr);

  int status;
  rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  double wall = now_ms() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[320];
  int len = snprintf(line, sizeof line,
                     "{\"pid\":%d,\"wall_ms\":%.3f,\"user_ms\":%.3f,\"sys_ms\":%.3f,"
                     "\"max_rss_kib\":%ld,\"voluntary_switches\":%ld,"
                     "\"involuntary_switches\":%ld,\"status\":%d}\n",
                     static_cast<int>(pid), wall, ms(usage.ru_utime), ms(usage.ru_stime),
                     usage.ru_maxrss, usage.ru_nvcsw, usage.ru_nivcsw, code);
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // One write per line: O_APPEND keeps concurrent launches' lines whole.
    (void)!write(fd, line, static_cast<size_t>(len));
    close(fd);
  }

  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
  }
  return code;
}
