// Where the plugin listens: a Unix socket "plugin<random decimal>" in
// PLUGIN_UNIX_SOCKET_DIR, else TMPDIR, else /tmp, optionally handed to the
// group PLUGIN_UNIX_SOCKET_GROUP with mode 0660.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/plugin/group_file.h"

namespace zelk::plugin {

// Longest path a Unix socket address can hold (sun_path less its NUL).
inline constexpr size_t kMaxSocketPathLength = 107;

// The directory from the environment, in the order above.
std::string socketDirectory();

// A fresh path in `dir` (nothing exists there yet), or an error when `dir`
// is not a searchable directory, no name is free or the path is too long for
// a socket address.
base::Result<std::string> newSocketPath(const std::string& dir);

// Debug mode's socket directory: a fresh directory "zelk-debug-<random>" in
// `parent` with mode 0700 whatever the umask, so that no other user reaches
// the socket inside (it takes no client certificate). Returns its path.
base::Result<std::string> makePrivateSocketDirectory(const std::string& parent);

// Gives the socket at `path` mode 0600.
base::Status restrictSocketToOwner(const std::string& path);

// Binds and releases a socket at `path`, to learn before serving whether the
// listener can be created.
base::Status probeSocket(const std::string& path);

// The group numbered by `spec` (fewer than ten digits, taken as is) or
// named by it in `groupFile`; an error when unknown or the file cannot be
// read.
base::Result<gid_t> resolveGroup(const std::string& spec,
                                 const std::string& groupFile = kGroupFile);

// Gives the socket to `gid` with mode 0660.
base::Status applySocketGroup(const std::string& path, gid_t gid);

}  // namespace zelk::plugin
