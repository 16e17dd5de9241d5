/*
 * Checks how the socket directory is chosen, how socket paths are made and probed, and how a group
 * id is found by number or by name. The environment test changes this process's own variables and
 * relies on a guard to put them back. The path tests work on the real /tmp. Both group tests share
 * one fixture text: the parser gets it as a string, the resolver through a temporary file. Several
 * error texts are compared whole, so rewording a message means changing it here too.
 */
#include "internal/plugin/socket_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>

namespace zelk::plugin {
namespace {

// Puts one environment variable back when the scope ends, also when a fatal assertion leaves the
// test early. It keeps the name as a bare pointer, so the name must outlive the guard, as a string
// literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate what getenv returned. An unset
    // variable stays nullopt, which the destructor tells apart from one set to "".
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

// An empty variable counts as unset: "" with TMPDIR "/b" gives "/b", and two empty ones give
// "/tmp".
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
  const base::Result<std::string> path = newSocketPath("/tmp");
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(std::regex_match(*path, std::regex("/tmp/plugin[0-9]+"))) << *path;
  EXPECT_FALSE(std::filesystem::exists(*path));
  // A trailing slash in the directory must not be doubled in the path.
  EXPECT_EQ(newSocketPath("/tmp/")->substr(0, 11), "/tmp/plugin");
}

// With the slash, 90 + 1 + 6 + 10 digits is exactly 107, while 101 + 1 + 6 and a single digit is
// already 109. Neither directory is created first, so a path in a missing directory is expected to
// be handed out too.
TEST(NewSocketPathTest, PathLengthLimit) {
  // "plugin" plus up to ten digits: a 90-byte directory always fits, a
  // 101-byte one never does.
  const base::Result<std::string> fits = newSocketPath("/" + std::string(89, 'd'));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_LE(fits->size(), kMaxSocketPathLength);
  const base::Result<std::string> tooLong = newSocketPath("/" + std::string(100, 'd'));
  EXPECT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().find("107-byte limit"), std::string::npos) << tooLong.error();
  // Ties the constant to the platform's own struct, with one byte left for the NUL.
  EXPECT_EQ(sizeof(sockaddr_un::sun_path), kMaxSocketPathLength + 1);
}

TEST(NewSocketPathTest, DirectoryThatIsNotOne) {
  // mkstemp writes the final name into this array, so the table below, which copies it, must come
  // after the call.
  char file[] = "/tmp/zelk-not-a-dir-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  struct {
    std::string dir;
    std::string error;
  } cases[] = {
      {file, std::string("socket directory \"") + file + "\" is not a directory"},
      {std::string(file) + "/sub",
       std::string("socket directory \"") + file + "/sub\" is not a directory"},
  };
  for (const auto& c : cases) {
    const base::Result<std::string> path = newSocketPath(c.dir);
    EXPECT_FALSE(path);
    EXPECT_EQ(path.error(), c.error);
  }
  unlink(file);
}

TEST(ProbeSocketTest, BindsAndReleases) {
  const base::Result<std::string> path = newSocketPath("/tmp");
  ASSERT_TRUE(path) << path.error();
  const base::Status probed = probeSocket(*path);
  EXPECT_TRUE(probed.ok()) << probed.error();
  // Binding creates a file that closing the socket does not remove. Were it left behind, the
  // listener's own bind to the same path would fail with "Address already in use".
  EXPECT_FALSE(std::filesystem::exists(*path));
  const base::Status missing = probeSocket("/nonexistent/zelk/plugin1");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "listen unix /nonexistent/zelk/plugin1: bind: No such file or directory");
}

// A group file as a system may have it: comments, NIS entries, a group
// without members, a malformed line, a name given twice.
constexpr const char* kGroupFixture =
    "# local groups\n"
    "root:x:0:\n"
    "\n"
    "+nis-group:x:700:\n"
    "-nis-excluded:x:701:\n"
    "zelk-ops:x:4242:alice,bob\n"
    "zelk-nomembers:*:4243\n"
    "zelk-bad-gid:x:12ab:\n"
    "zelk-bad-gid:x:4244:\n"
    "zelk-huge-gid:x:4294967296:\n"
    "zelk-twice:x:5000:\n"
    "zelk-twice:x:5001:\n"
    "zelk-short:x\n"
    "zelk-last:x:6000:carol";

// Malformed lines are passed over, so "zelk-bad-gid" gets 4244 from its second line, while
// "zelk-twice" keeps the first id, 5000. 4294967296 is 2^32, one more than a 32-bit gid holds; it
// must yield nothing and not wrap to 0, which is root's group. The last fixture line has no
// newline and must still be found.
TEST(GroupFileTest, FindsTheFirstWellFormedEntryOfTheName) {
  struct {
    std::string name;
    std::optional<gid_t> want;
  } cases[] = {
      {"root", 0},
      {"zelk-ops", 4242},
      {"zelk-nomembers", 4243},
      {"zelk-bad-gid", 4244},
      {"zelk-twice", 5000},
      {"zelk-last", 6000},
      {"zelk-huge-gid", std::nullopt},
      {"zelk-short", std::nullopt},
      {"nis-group", std::nullopt},
      {"+nis-group", std::nullopt},
      {"nis-excluded", std::nullopt},
      {"zelk", std::nullopt},
      {"zelk-ops:x", std::nullopt},
      {"", std::nullopt},
      {"# local groups", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findGroupId(kGroupFixture, c.name), c.want) << c.name;
  }
}

TEST(ResolveGroupTest, NumberAsIsOrNameFromTheGroupFile) {
  char path[] = "/tmp/zelk-group-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kGroupFixture, std::strlen(kGroupFixture)),
            static_cast<ssize_t>(std::strlen(kGroupFixture)));
  close(fd);
  struct {
    std::string spec;
    std::optional<gid_t> want;
    std::string error;
  } cases[] = {
      {"zelk-ops", 4242, ""},
      {"0", 0, ""},
      {"54321", 54321, ""},
      {"999999999", 999999999, ""},
      // Ten digits and more are names, as before.
      {"4294967296", std::nullopt,
       R"(failed to find group ID from "4294967296": group: unknown group 4294967296)"},
      {"zelk-no-such-group", std::nullopt,
       R"(failed to find group ID from "zelk-no-such-group": group: unknown group )"
       R"(zelk-no-such-group)"},
  };
  for (const auto& c : cases) {
    const base::Result<gid_t> gid = resolveGroup(c.spec, path);
    // The id is read only on success; a failure becomes nullopt, so one comparison serves both
    // kinds of case.
    EXPECT_EQ(gid.ok() ? std::optional<gid_t>(*gid) : std::nullopt, c.want) << c.spec;
    EXPECT_EQ(gid.error(), c.error) << c.spec;
  }
  unlink(path);

  // The file is gone by now, so a name found a moment ago must report the failed open and not an
  // unknown group.
  const base::Result<gid_t> unreadable = resolveGroup("zelk-ops", path);
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), std::string(R"(failed to find group ID from "zelk-ops": open )") +
                                    path + ": No such file or directory");
  // The system's own file by default.
  const base::Result<gid_t> root = resolveGroup("root");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, 0u);
}

}  // namespace
}  // namespace zelk::plugin
