/*
 * Checks the split of a full address and the refusal of malformed ones.
 */
#include "internal/base/provider_address.h"

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

TEST(ProviderAddress, SplitsThreeParts) {
  const auto parts = parseProviderAddress("registry.terraform.io/zelklab/zelk-db");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->hostname, "registry.terraform.io");
  EXPECT_EQ(parts->ns, "zelklab");
  EXPECT_EQ(parts->type, "zelk-db");
}

// "//" has the right number of slashes but empty parts, while "a/b/c/" fails on its third slash.
TEST(ProviderAddress, RefusesOtherShapes) {
  for (const char* address :
       {"", "zelk", "zelklab/zelk", "a/b/c/d", "/b/c", "a//c", "a/b/", "//", "a/b/c/"}) {
    EXPECT_FALSE(parseProviderAddress(address)) << address;
  }
}

}  // namespace
}  // namespace zelk::base
