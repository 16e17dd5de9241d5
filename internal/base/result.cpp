/*
 * Prints the error and aborts, because a failed Result has no value to return.
 */
#include "internal/base/result.h"

#include <cstdio>
#include <cstdlib>

namespace zelk::base::detail {

void valueOfFailedResult(const std::string& error) noexcept {
  std::fprintf(stderr, "value of a failed Result taken: %s\n", error.c_str());
  std::abort();
}

}  // namespace zelk::base::detail
