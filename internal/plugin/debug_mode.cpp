/*
 * Recognises the debug flag and builds the text a developer pastes into a shell to attach
 * Terraform to this process. The instructions embed the reattach value, so two quotings nest: JSON
 * escapes inside, shell quotes around them. The functions work on their arguments alone and keep
 * no state.
 */
#include "internal/plugin/debug_mode.h"

#include <string_view>

#include "internal/base/json_quote.h"
#include "internal/plugin/launch_env.h"

namespace zelk::plugin {
namespace {

// `text` in single quotes for a POSIX shell.
std::string shellQuote(std::string_view text) {
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

bool debugFlagGiven(int argc, const char* const* argv) {
  // Starts at 1 to pass over the program name.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-debug" || arg == "--debug") return true;
  }
  return false;
}

std::string reattachValue(const std::string& providerAddress, pid_t pid,
                          const std::string& socketPath) {
  // jsonQuote() supplies the quotes around both strings. The three closing braces end "Addr", the
  // provider's entry and the whole object.
  return "{" + base::jsonQuote(providerAddress, base::JsonControlEscapes::Unicode) +
         ":{\"Protocol\":\"grpc\",\"ProtocolVersion\":" + std::to_string(kProtocolVersion) +
         ",\"Pid\":" + std::to_string(pid) +
         ",\"Test\":true,\"Addr\":{\"Network\":\"unix\",\"String\":" +
         base::jsonQuote(socketPath, base::JsonControlEscapes::Unicode) + "}}}";
}

std::string reattachInstructions(const std::string& providerAddress, pid_t pid,
                                 const std::string& socketPath) {
  return "Provider " + providerAddress + " is serving in debug mode (pid " + std::to_string(pid) +
         ") on " + socketPath +
         ",\n"
         "without the launch handshake and without TLS. To have Terraform use this process\n"
         "instead of starting the provider itself, run in the shell you run Terraform from:\n"
         "\n"
         "\texport TF_REATTACH_PROVIDERS=" +
         shellQuote(reattachValue(providerAddress, pid, socketPath)) +
         "\n"
         "\n"
         "Terraform does not stop this process; Ctrl-C (SIGINT) or SIGTERM does, and removes\n"
         "the socket.\n";
}

}  // namespace zelk::plugin
