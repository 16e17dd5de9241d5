/*
 * Splits an address at its two slashes without copying any characters.
 */
#include "internal/base/provider_address.h"

namespace zelk::base {

std::optional<ProviderAddress> parseProviderAddress(std::string_view address) {
  const std::size_t first = address.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = address.find('/', first + 1);
  if (second == std::string_view::npos || address.find('/', second + 1) != std::string_view::npos)
    return std::nullopt;
  // For "a/b/c" the slashes are at 1 and 3, so the middle part starts at 2 with length 3 - 1 - 1 =
  // 1.
  ProviderAddress parts{address.substr(0, first), address.substr(first + 1, second - first - 1),
                        address.substr(second + 1)};
  if (parts.hostname.empty() || parts.ns.empty() || parts.type.empty()) return std::nullopt;
  return parts;
}

}  // namespace zelk::base
