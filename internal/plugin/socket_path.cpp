/*
 * Picks the place for the plugin's Unix socket and sets who may connect to it. Before the server
 * starts, a directory is chosen, a free name is found in it and a trial bind shows that a socket
 * can be created there. The permission functions work on the socket file itself, so they can run
 * only once the server has created it. System call failures come back as errors that carry the
 * errno text.
 */
#include "internal/plugin/socket_path.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/base/go_quote.h"
#include "internal/plugin/group_file.h"

namespace zelk::plugin {
namespace {

std::uint32_t randomNumber() {
  std::uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) < 0 && errno == EINTR) {
  }
  return v;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string socketDirectory() {
  // The first variable that is set and not empty wins.
  for (const char* var : {"PLUGIN_UNIX_SOCKET_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

base::Result<std::string> newSocketPath(const std::string& dir) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = prefix + "plugin" + std::to_string(randomNumber());
    if (path.size() > kMaxSocketPathLength) {
      return base::Error{"socket path " + base::goQuote(path) + " is " +
                         std::to_string(path.size()) + " bytes long, over the " +
                         std::to_string(kMaxSocketPathLength) +
                         "-byte limit of Unix socket addresses; set TMPDIR or "
                         "PLUGIN_UNIX_SOCKET_DIR to a shorter directory"};
    }
    struct stat st;
    // lstat does not follow links, so a dangling symlink also counts as taken. ENOENT is the one
    // result that yields a path; a missing directory gives it too, and then the bind in
    // probeSocket reports the problem.
    if (lstat(path.c_str(), &st) == 0) continue;  // taken
    const int err = errno;
    if (err == ENOENT) return path;
    return base::Error{err == ENOTDIR
                           ? "socket directory " + base::goQuote(dir) + " is not a directory"
                           : "lstat " + path + ": " + errnoText(err)};
  }
  return base::Error{"no free socket name in " + dir};
}

base::Result<std::string> makePrivateSocketDirectory(const std::string& parent) {
  std::string templ = parent;
  if (templ.empty() || templ.back() != '/') templ.push_back('/');
  templ += "zelk-debug-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    return base::Error{"mkdir " + templ + ": " + errnoText(errno)};
  }
  // mkdtemp's 0700 passes through the umask; set it exactly.
  if (chmod(templ.c_str(), 0700) != 0) {
    // Saved first, since rmdir may overwrite errno.
    const int err = errno;
    rmdir(templ.c_str());
    return base::Error{"chmod " + templ + ": " + errnoText(err)};
  }
  return templ;
}

base::Status restrictSocketToOwner(const std::string& path) {
  if (chmod(path.c_str(), 0600) != 0) return base::Error{"chmod " + path + ": " + errnoText(errno)};
  return {};
}

// Binding creates the socket file and closing the descriptor does not remove it, so it is unlinked
// to let the server bind the same path. When bind fails the path is left alone, as a file there is
// not ours.
base::Status probeSocket(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Error{"socket path too long: " + path};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error{"listen unix " + path + ": socket: " + errnoText(errno)};
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(fd);
  if (rc != 0) return base::Error{"listen unix " + path + ": bind: " + errnoText(err)};
  unlink(path.c_str());
  return {};
}

base::Result<gid_t> resolveGroup(const std::string& spec, const std::string& groupFile) {
  // Up to nine digits are taken as a numeric id without reading the group file: "1000" gives 1000,
  // and the largest, 999999999, fits 32 bits. Longer digit strings are looked up as names.
  if (!spec.empty() && spec.find_first_not_of("0123456789") == std::string::npos &&
      spec.size() < 10) {
    return static_cast<gid_t>(std::strtoul(spec.c_str(), nullptr, 10));
  }
  const std::string failure = "failed to find group ID from " + base::goQuote(spec) + ": ";
  const base::Result<std::string> groups = readGroupFile(groupFile);
  if (!groups) return base::Error{failure + groups.error()};
  const std::optional<gid_t> gid = findGroupId(*groups, spec);
  if (!gid) return base::Error{failure + "group: unknown group " + spec};
  return *gid;
}

// An owner of -1 leaves the owner unchanged. The group is changed before the mode, so that 0660
// does not open the socket to its previous group in between.
base::Status applySocketGroup(const std::string& path, gid_t gid) {
  if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return base::Error{"chown " + path + ": " + errnoText(errno)};
  }
  if (chmod(path.c_str(), 0660) != 0) return base::Error{"chmod " + path + ": " + errnoText(errno)};
  return {};
}

}  // namespace zelk::plugin
