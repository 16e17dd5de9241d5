// What the launching client tells the plugin through the environment before
// anything is served: the launch cookie and the offered protocol versions.
#pragma once

#include <string>
#include <string_view>

namespace zelk::plugin {

inline constexpr const char* kMagicCookieKey = "TF_PLUGIN_MAGIC_COOKIE";
inline constexpr const char* kMagicCookieValue =
    "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2";

// The only application protocol version this host serves.
inline constexpr int kProtocolVersion = 6;

// The three lines written to stderr when the process was not started by a
// plugin client.
inline constexpr const char* kNotAPluginMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// True when `cookie` (null when unset) is the launch cookie.
bool cookieMatches(const char* cookie);

// Chooses the protocol version for the comma-separated list the client sent
// (null when unset). Always kProtocolVersion; every entry that is not a whole
// number appends `server sent invalid plugin version "<entry>"` (no newline)
// to `messages`.
int negotiateProtocolVersion(const char* offered, std::string& messages);

}  // namespace zelk::plugin
