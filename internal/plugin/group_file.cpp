/*
 * Reads a group file into memory and finds a group's number in that text. Lookup and reading are
 * separate, so the lookup needs no file. A line that cannot be used is passed over, while a failed
 * read is returned as an error.
 */
#include "internal/plugin/group_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zelk::plugin {
namespace {

// Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; 9999999999 passes the
// length check and fails the range check.
std::optional<gid_t> parseGid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<gid_t>(value);
}

}  // namespace

std::optional<gid_t> findGroupId(std::string_view text, std::string_view name) {
  // An empty name would otherwise match a line that starts with a colon.
  if (name.empty()) return std::nullopt;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Cut off before any `continue`, so a skipped line cannot be met again. The last line may lack
    // its newline.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    // name:password:GID[:members]
    const size_t first = line.find(':');
    if (first == std::string_view::npos || line.substr(0, first) != name) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view gid = line.substr(second + 1);
    gid = gid.substr(0, gid.find(':'));
    // A bad GID does not end the search: a later line with the same name can still answer.
    if (std::optional<gid_t> found = parseGid(gid)) return found;
  }
  return std::nullopt;
}

base::Result<std::string> readGroupFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error{"open " + path + ": " + std::strerror(errno)};
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int err = errno;
      close(fd);
      return base::Error{"read " + path + ": " + std::strerror(err)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace zelk::plugin
