// SIGPIPE at its default disposition (the process ends) for the lifetime
// of the guard, as in a program that never chose to ignore it; the
// previous disposition comes back afterwards.
#pragma once

#include <signal.h>

namespace zelk::httpclient::testing {

class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGPIPE, &fallback, &previous_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace zelk::httpclient::testing
