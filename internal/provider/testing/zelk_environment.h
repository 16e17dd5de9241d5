// Test fixture base that clears ZELK_ENDPOINT and ZELK_TOKEN for each test
// and restores them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::provider::testing {

class WithoutZelkEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZELK_ENDPOINT", "ZELK_TOKEN"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setEnv(name.c_str(), value);
  }

  // Sets `name` to `value`, or unsets it when `value` is empty.
  static void setEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zelk::provider::testing
