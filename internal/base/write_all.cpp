/*
 * Drains a buffer into a descriptor by repeated write calls.
 */
#include "internal/base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zelk::base {

bool writeAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // The interrupted call wrote nothing, so `data` is still right for the retry.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zelk::base
