// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace zelk::base {

// Writes all of `data` to `fd`, retrying after short writes and EINTR.
// False when a write fails; the rest of `data` is then not written.
bool writeAll(int fd, std::string_view data) noexcept;

}  // namespace zelk::base
