// A host OpenSSL configuration that loads modules (an engine, a provider
// module) reaches nothing in the provider process: launched with one, the
// provider serves over mutual TLS and has mapped no module file.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/plugin/testing/plugin_harness.h"

namespace zelk::plugin {
namespace {

using testing::LaunchOptions;
using testing::PluginProcess;

// ENGINESDIR (-e) or MODULESDIR (-m) as the host's openssl tool reports it.
std::string opensslDir(const char* flag) {
  std::string out;
  if (FILE* pipe = popen((std::string("openssl version ") + flag).c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  // The tool answers in the form ENGINESDIR: "/usr/lib/engines-3"; the path is cut out between the
  // first and the last quote. No quote at all, or a single one (both searches then find the same
  // index), gives an empty string, as does a popen that failed.
  const size_t open = out.find('"');
  const size_t close = out.rfind('"');
  return open == std::string::npos || close <= open ? "" : out.substr(open + 1, close - open - 1);
}

// Reads to the end of the stream instead of asking for the size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ConfigCase {
  const char* name;
  const char* dirFlag;
  const char* module;
  const char* config;  // %s, where used: the module directory
};

// The engine case spells out the module's directory through %s. The provider case has no
// placeholder: it names the module by its section, and OpenSSL looks for it in the modules
// directory. snprintf ignores the argument left over.
const ConfigCase kCases[] = {
    {"engine", "-e", "afalg.so",
     "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
     "[engine_section]\nafalg = afalg_section\n[afalg_section]\n"
     "dynamic_path = %s/afalg.so\ndefault_algorithms = ALL\ninit = 1\n"},
    {"provider_module", "-m", "legacy.so",
     "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_section\n"
     "[provider_section]\ndefault = default_section\nlegacy = legacy_section\n"
     "[default_section]\nactivate = 1\n[legacy_section]\nactivate = 1\n"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class OpensslConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(OpensslConfigTest, ModulesNamedByTheHostConfigurationAreNotLoaded) {
  const ConfigCase& c = GetParam();
  const std::string dir = opensslDir(c.dirFlag);
  const std::string module = dir + "/" + c.module;
  if (dir.empty() || !std::filesystem::exists(module)) {
    GTEST_SKIP() << module << " is not on this host";
  }
  char configText[1024];
  std::snprintf(configText, sizeof configText, c.config, dir.c_str());

  LaunchOptions options;
  const std::string configPath =
      std::filesystem::temp_directory_path() / ("zelk-openssl-" + std::string(c.name) + ".cnf");
  std::ofstream(configPath) << configText;
  options.env["OPENSSL_CONF"] = configPath;
  options.env["OPENSSL_ENGINES"] = opensslDir("-e");
  options.env["OPENSSL_MODULES"] = opensslDir("-m");
  base::Result<std::unique_ptr<PluginProcess>> started = PluginProcess::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::unique_ptr<PluginProcess> p = std::move(*started);
  const base::Status handshake = p->readHandshake();
  ASSERT_TRUE(handshake.ok()) << handshake.error() << "\n" << p->stderrText();
  const grpc::Status health = testing::checkHealth(p->channel(), "plugin");
  EXPECT_TRUE(health.ok()) << health.error_message();

  // The map exists while the process runs, so it is read before shutdown, and after a served call,
  // when the TLS code has already been at work.
  const std::string maps = readFile("/proc/" + std::to_string(p->pid()) + "/maps");
  // Without this check an unreadable map would pass the search below, as an empty text contains no
  // module path.
  ASSERT_NE(maps, "") << "cannot read the provider's memory map";
  EXPECT_EQ(maps.find(module), std::string::npos) << module << " is mapped:\n" << maps;

  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(std::chrono::seconds(5)), 0);
  std::filesystem::remove(configPath);
}

INSTANTIATE_TEST_SUITE_P(Configs, OpensslConfigTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::plugin
