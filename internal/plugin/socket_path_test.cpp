#include "internal/plugin/socket_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

namespace zelk::plugin {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SocketDirectoryTest, PluginVariableThenTmpdirThenTmp) {
  EnvGuard dir("PLUGIN_UNIX_SOCKET_DIR"), tmp("TMPDIR");
  struct {
    const char* dir;
    const char* tmp;
    std::string want;
  } cases[] = {
      {"/a", "/b", "/a"},         {nullptr, "/b", "/b"}, {"", "/b", "/b"},
      {nullptr, nullptr, "/tmp"}, {"", "", "/tmp"},
  };
  for (const auto& c : cases) {
    dir.set(c.dir);
    tmp.set(c.tmp);
    EXPECT_EQ(socketDirectory(), c.want);
  }
}

TEST(NewSocketPathTest, FreshNameInTheDirectory) {
  std::string error;
  std::string path = newSocketPath("/tmp", error);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/plugin[0-9]+"))) << path;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(newSocketPath("/tmp/", error).substr(0, 11), "/tmp/plugin");
}

TEST(NewSocketPathTest, PathLengthLimit) {
  // "plugin" plus up to ten digits: a 90-byte directory always fits, a
  // 101-byte one never does.
  std::string error;
  std::string fits = newSocketPath("/" + std::string(89, 'd'), error);
  EXPECT_EQ(error, "");
  EXPECT_LE(fits.size(), kMaxSocketPathLength);
  EXPECT_EQ(newSocketPath("/" + std::string(100, 'd'), error), "");
  EXPECT_NE(error.find("107-byte limit"), std::string::npos) << error;
  EXPECT_EQ(sizeof(sockaddr_un::sun_path), kMaxSocketPathLength + 1);
}

TEST(ProbeSocketTest, BindsAndReleases) {
  std::string error;
  std::string path = newSocketPath("/tmp", error);
  EXPECT_EQ(probeSocket(path), "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(probeSocket("/nonexistent/zelk/plugin1").find("bind: No such file or directory"),
            std::string::npos);
}

TEST(ResolveGroupTest, NameOrNumber) {
  struct {
    std::string spec;
    std::optional<gid_t> want;
  } cases[] = {
      {"root", 0}, {"0", 0}, {"1", 1}, {"4294967", 4294967}, {"zelk-no-such-group", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(resolveGroup(c.spec, error), c.want) << c.spec;
    EXPECT_EQ(error.empty(), c.want.has_value()) << error;
  }
}

}  // namespace
}  // namespace zelk::plugin
