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

struct NegotiatedVersion {
  int version = kProtocolVersion;
  // Warnings for stderr: `server sent invalid plugin version "<entry>"` (no
  // newline) for every offered entry that is not a whole number, run
  // together; empty when there is none.
  std::string messages;
};

// Chooses the protocol version for the comma-separated list the client sent
// (null when unset): always kProtocolVersion.
NegotiatedVersion negotiateProtocolVersion(const char* offered);

}  // namespace zelk::plugin
