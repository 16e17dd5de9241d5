/*
 * Pins the text form of attribute paths and the rules of the diagnostics list: equal entries
 * collapse, first-come order is kept, and warnings don't count as errors.
 */
#include "internal/framework/diagnostics.h"

#include <gtest/gtest.h>

namespace zelk::framework {
namespace {

TEST(AttributePath, Text) {
  const struct {
    AttributePath path;
    const char* text;
  } cases[] = {
      {AttributePath{}, ""},
      {AttributePath::root("name"), "name"},
      {AttributePath::root("parent").withAttribute("child"), "parent.child"},
      {AttributePath::root("list").withElement(0), "list[0]"},
      {AttributePath::root("list").withElement(12).withAttribute("x"), "list[12].x"},
      {AttributePath::root("map").withKey("k"), R"(map["k"])"},
      {AttributePath::root("map").withKey("a \"q\"\n"), R"(map["a \"q\"\n"])"},
      {AttributePath::root("m").withKey("").withKey("b"), R"(m[""]["b"])"},
  };
  // An empty path gives empty text, while an empty map key still shows as `[""]`.
  for (const auto& c : cases) EXPECT_EQ(c.path.text(), c.text);
}

TEST(Diagnostics, AppendDropsEqualEntriesAndKeepsOrder) {
  Diagnostics diags;
  diags.addError("A", "detail");
  diags.addWarning("W", "detail");
  diags.addError("A", "detail");                                     // duplicate
  diags.addError("A", "other detail");                               // detail differs
  diags.addWarning("A", "detail");                                   // severity differs
  diags.addAttributeError(AttributePath::root("x"), "A", "detail");  // path vs no path
  diags.addAttributeError(AttributePath::root("x"), "A", "detail");  // duplicate
  diags.addAttributeError(AttributePath::root("y"), "A", "detail");  // other path

  // Eight calls leave six entries, as the two exact repeats are dropped. A difference in detail,
  // severity or path alone is enough to keep an entry. Four of the six are errors: two without a
  // path, one at `x` and one at `y`.
  ASSERT_EQ(diags.size(), 6u);
  EXPECT_EQ(diags[0].summary, "A");
  EXPECT_EQ(diags[1].summary, "W");
  EXPECT_EQ(diags[2].detail, "other detail");
  EXPECT_EQ(diags[3].severity, Severity::Warning);
  EXPECT_EQ(diags[4].path, AttributePath::root("x"));
  EXPECT_EQ(diags[5].path, AttributePath::root("y"));
  EXPECT_EQ(diags.errorCount(), 4u);
  EXPECT_EQ(diags.warningCount(), 2u);
  EXPECT_TRUE(diags.HasError());
}

TEST(Diagnostics, AppendListDedupesAcrossLists) {
  Diagnostics a;
  a.addError("E", "1");
  Diagnostics b;
  b.addError("E", "1");
  b.addWarning("W", "2");
  // The first append drops the error that `a` already holds and adds the warning; the second adds
  // nothing.
  a.append(b);
  a.append(b);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].summary, "W");
}

TEST(Diagnostics, WarningsAloneAreNoError) {
  Diagnostics diags;
  EXPECT_FALSE(diags.HasError());
  EXPECT_TRUE(diags.empty());
  diags.addWarning("W", "d");
  // The list is no longer empty, yet HasError stays false because it looks at errors alone.
  EXPECT_FALSE(diags.HasError());
  EXPECT_EQ(diags.errorCount(), 0u);
}

}  // namespace
}  // namespace zelk::framework
