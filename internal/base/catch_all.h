// The boundary where no exception may pass: thread top functions and
// callbacks handed to C libraries (libcurl, gRPC core, OpenSSL), where one
// would end the process.
//
//   std::thread([] {
//     const base::Status done = base::catchAll([] { work(); });
//     if (!done) report(done.error());
//   });
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "internal/base/result.h"

namespace zelk::base {

namespace internal {
// An error whose text could not be copied (no memory) is still an error.
inline Status failure(const char* text) noexcept {
  try {
    return Error{text};
  } catch (...) {
    return Error{};
  }
}
}  // namespace internal

// Runs `body`; whatever it throws comes back as the error, with the
// exception's what() text (texts of this program's exceptions name types
// and limits, never request data).
template <class Body>
Status catchAll(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return {};
  } catch (const std::exception& e) {
    return internal::failure(e.what());
  } catch (...) {
    return internal::failure("unknown exception");
  }
}

}  // namespace zelk::base
