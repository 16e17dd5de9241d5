// Provider source addresses: hostname/namespace/type.
#pragma once

#include <optional>
#include <string_view>

namespace zelk::base {

struct ProviderAddress {
  std::string_view hostname;
  std::string_view ns;
  std::string_view type;
};

// The three parts of `address`, or nullopt unless it has exactly three
// non-empty parts separated by '/'. The parts view `address`.
std::optional<ProviderAddress> parseProviderAddress(std::string_view address);

}  // namespace zelk::base
