/*
 * Runs catchAll over a table of bodies that return normally or throw, and compares both the ok
 * flag and the error text of the resulting Status.
 */
#include "internal/base/catch_all.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace zelk::base {
namespace {

TEST(CatchAll, WhateverIsThrownComesBackAsTheError) {
  // Has no std::exception base, so it reaches the catch (...) branch and gets the fixed text.
  struct NotAnException {};
  const struct {
    const char* name;
    void (*body)();
    bool ok;
    std::string error;
  } cases[] = {
      {"nothing thrown", [] {}, true, ""},
      {"standard exception", [] { throw std::invalid_argument("list element of type"); }, false,
       "list element of type"},
      {"out of memory", [] { throw std::bad_alloc(); }, false, "std::bad_alloc"},
      {"not an exception", [] { throw NotAnException{}; }, false, "unknown exception"},
      {"an int", [] { throw 42; }, false, "unknown exception"},
  };
  for (const auto& c : cases) {
    const Status s = catchAll(c.body);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    // Also read on success, where the text must be empty.
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zelk::base
