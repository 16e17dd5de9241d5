// The real client: `terraform validate` launches the built provider through
// a dev_overrides CLI configuration and must get through the launch, the
// mutual-TLS connection and a clean shutdown.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/plugin/testing/plugin_harness.h"

namespace zelk::plugin {
namespace {

namespace fs = std::filesystem;

// Takes the first executable match in PATH order. An unset PATH yields nullopt, and empty entries
// are skipped.
std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A file that cannot be opened reads as "", so a missing log shows up below as a failed search for
// its expected lines.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(TerraformTest, ValidateGetsThroughLaunchTlsAndShutdown) {
  std::optional<std::string> terraform;
  // A value with a slash is used as a path, a bare name is looked up on PATH, and an empty value
  // counts as unset. A chosen name that is not found fails the test without falling back to the
  // defaults.
  if (const char* chosen = std::getenv("ZELK_TF"); chosen && *chosen) {
    terraform = std::string(chosen).find('/') == std::string::npos ? findOnPath(chosen)
                                                                   : std::string(chosen);
  } else {
    terraform = findOnPath("terraform");
    if (!terraform) terraform = findOnPath("tofu");
  }
  ASSERT_TRUE(terraform) << "no Terraform CLI found: put terraform (or tofu) on PATH, "
                            "or name the executable in ZELK_TF";
  // Made absolute because the command below changes directory before the CLI reads the
  // configuration.
  const fs::path binary = fs::absolute(testing::providerBinary());
  ASSERT_TRUE(fs::exists(binary)) << binary;

  char dirTemplate[] = "/tmp/zelk-validate-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  // A TMPDIR of its own, so that anything left in it at the end comes from this run.
  const fs::path sockets = dir / "tmp";
  fs::create_directories(sockets);
  // The override names the directory that holds the binary, not the binary. The temporary stream
  // closes at the end of the statement, so the file is complete before the CLI starts.
  std::ofstream(dir / "cli.tfrc") << "provider_installation {\n"
                                     "  dev_overrides {\n"
                                     "    \"zelklab/zelk\" = \""
                                  << binary.parent_path().string()
                                  << "\"\n"
                                     "  }\n"
                                     "  direct {}\n"
                                     "}\n";
  std::ofstream(dir / "main.tf") << "terraform {\n"
                                    "  required_providers {\n"
                                    "    zelk = { source = \"zelklab/zelk\" }\n"
                                    "  }\n"
                                    "}\n"
                                    "\n"
                                    "provider \"zelk\" {}\n";

  // The inherited TF_DISABLE_PLUGIN_TLS is removed because the test is about the TLS launch. Input
  // from /dev/null keeps a prompt from waiting, and stderr joins stdout so that one pipe carries
  // both.
  std::string command = "cd " + shellQuote(dir) + " && env -u TF_DISABLE_PLUGIN_TLS" +
                        " TF_CLI_CONFIG_FILE=" + shellQuote(dir / "cli.tfrc") +
                        " TF_LOG=trace TF_LOG_PATH=" + shellQuote(dir / "tf.log") +
                        " TMPDIR=" + shellQuote(sockets) +
                        " CHECKPOINT_DISABLE=1 TF_IN_AUTOMATION=1 " + shellQuote(*terraform) +
                        " validate -no-color </dev/null 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The output was read to its end first, so the child cannot block on a full pipe while pclose
  // waits. The result is a wait status, not an exit code, hence the macros below.
  int status = pclose(pipe);
  const std::string log = readFile(dir / "tf.log");

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("The configuration is valid"), std::string::npos) << output;
  for (const char* failure : {"Plugin did not respond", "Unrecognized remote plugin message",
                              "plugin exited before we could connect", "handshake", "tls:", "x509:",
                              "certificate", "connection refused", "transport: "}) {
    EXPECT_EQ(output.find(failure), std::string::npos) << failure << "\n" << output;
  }
  // The CLI's exit code does not show how the plugin ended, so the trace log is searched for the
  // protocol version and for an exit that needed no kill.
  EXPECT_NE(log.find("provider: using plugin: version=6"), std::string::npos);
  EXPECT_NE(log.find("plugin process exited"), std::string::npos);
  EXPECT_EQ(log.find("plugin failed to exit gracefully"), std::string::npos)
      << "Shutdown must end the process before the CLI kills it";
  EXPECT_EQ(log.find("[ERROR] provider.terraform-provider-zelk"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(sockets)) << "socket left behind";

  // After a failure the directory stays, with its log and configuration, for inspection.
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk::plugin
