/*
 * Checks the exact query string for a table of inputs, covering key order, empty against absent
 * values, and bytes that need escaping.
 */
#include "internal/provider/query_encoding.h"

#include <gtest/gtest.h>

namespace zelk::provider {
namespace {

struct QueryCase {
  const char* name;
  std::string project;
  std::string environment;
  std::optional<std::string> folder;
  std::string want;
};

TEST(QueryEncoding, ResolveQuery) {
  // The control-byte case passes the length 5 explicitly, because a string built from the bare
  // literal would end at the embedded zero byte and lose the "c".
  const QueryCase cases[] = {
      {"no folder", "shop", "prod", std::nullopt, "env=prod&project=shop"},
      {"folder between env and project", "shop", "prod", "/database",
       "env=prod&folder=%2Fdatabase&project=shop"},
      {"empty values kept", "", "", std::nullopt, "env=&project="},
      {"empty folder given is sent", "p", "e", "", "env=e&folder=&project=p"},
      {"space becomes plus", "my shop", "pre prod", std::nullopt, "env=pre+prod&project=my+shop"},
      {"reserved characters", "a&b=c", "x+y", "/a?b#c%d",
       "env=x%2By&folder=%2Fa%3Fb%23c%25d&project=a%26b%3Dc"},
      {"unreserved kept", "A-z_0.9~", "e", std::nullopt, "env=e&project=A-z_0.9~"},
      {"each UTF-8 byte escaped upper-case", "caf\xC3\xA9", "\xE2\x82\xAC", std::nullopt,
       "env=%E2%82%AC&project=caf%C3%A9"},
      {"control and high bytes", std::string("a\nb\0c", 5), "\x7F\xFF", std::nullopt,
       "env=%7F%FF&project=a%0Ab%00c"},
      {"other punctuation", "*'()!", "\"<>", std::nullopt, "env=%22%3C%3E&project=%2A%27%28%29%21"},
  };
  for (const QueryCase& c : cases) {
    std::optional<std::string_view> folder;
    // An absent folder stays absent and an empty one becomes an empty view, which is what
    // separates "env=e&project=p" from "env=e&folder=&project=p". The view points into the case,
    // which outlives the call.
    if (c.folder) folder = *c.folder;
    EXPECT_EQ(encodeResolveQuery(c.project, c.environment, folder), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zelk::provider
