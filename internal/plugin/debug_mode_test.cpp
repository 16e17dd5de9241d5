/*
 * Pins the exact spelling of the debug flag and the text that leads Terraform to the socket. The
 * reattach value is compared byte for byte, the instructions by the parts a shell will read.
 */
#include "internal/plugin/debug_mode.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::plugin {
namespace {

TEST(DebugFlagTest, OnlyDebugWithOneOrTwoDashes) {
  struct {
    std::vector<const char*> argv;
    bool want;
  } cases[] = {
      {{"p"}, false},           {{"p", "-debug"}, true},
      {{"p", "--debug"}, true}, {{"p", "-x", "-debug"}, true},
      {{"-debug"}, false},  // the program name itself
      {{"p", "debug"}, false},  {{"p", "-debug=true"}, false},
      {{"p", "-Debug"}, false},
  };
  for (const auto& c : cases) {
    // The vector has no null pointer at its end, unlike main's argv, so the function must stop at
    // argc.
    EXPECT_EQ(debugFlagGiven(static_cast<int>(c.argv.size()), c.argv.data()), c.want)
        << c.argv.back();
  }
}

// The second path holds a single quote, double quotes and a backslash: JSON escapes the last two
// and leaves the first alone.
TEST(ReattachTest, ValueAndExportLine) {
  EXPECT_EQ(reattachValue("registry.terraform.io/zelklab/zelk", 42, "/tmp/plugin7"),
            R"({"registry.terraform.io/zelklab/zelk":{"Protocol":"grpc","ProtocolVersion":6,)"
            R"("Pid":42,"Test":true,"Addr":{"Network":"unix","String":"/tmp/plugin7"}}})");
  // JSON escapes inside, shell quoting around.
  EXPECT_EQ(reattachValue("h/n/t", 1, "/tmp/it's \"x\"\\/plugin1"),
            R"({"h/n/t":{"Protocol":"grpc","ProtocolVersion":6,"Pid":1,"Test":true,)"
            R"("Addr":{"Network":"unix","String":"/tmp/it's \"x\"\\/plugin1"}}})");
  // Here the single quote in the path meets the shell quoting and must come out as '\''.
  const std::string text = reattachInstructions("h/n/t", 1, "/tmp/it's/plugin1");
  EXPECT_NE(text.find("\texport TF_REATTACH_PROVIDERS='{\"h/n/t\":{"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("String":"/tmp/it'\''s/plugin1"}}}')"
                      "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace zelk::plugin
