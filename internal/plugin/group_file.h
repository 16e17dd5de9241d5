// Group lookup from the group file itself (name:password:GID:members, one
// group a line), without the C library's name service: a static binary
// cannot load NSS modules.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelk::plugin {

inline constexpr const char* kGroupFile = "/etc/group";

// The GID of the first group called `name` in `text` (a group file's
// contents). Empty lines, comments (#) and NIS entries (+/-) are skipped, as
// are lines whose GID is not a decimal number of 32 bits.
std::optional<gid_t> findGroupId(std::string_view text, std::string_view name);

// The contents of the group file at `path`, or the error ("open <path>:
// <reason>") when it cannot be read.
base::Result<std::string> readGroupFile(const std::string& path);

}  // namespace zelk::plugin
