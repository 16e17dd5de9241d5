// Debug mode: the provider started by hand (under gdb or valgrind, say)
// serves without the launch handshake, and Terraform attaches to it through
// TF_REATTACH_PROVIDERS instead of launching a provider of its own.
//
//   terraform-provider-zelk -debug
#pragma once

#include <sys/types.h>

#include <string>

namespace zelk::plugin {

// True when the arguments after the program name hold "-debug" or "--debug".
bool debugFlagGiven(int argc, const char* const* argv);

// The TF_REATTACH_PROVIDERS value naming this process:
// {"<address>":{"Protocol":"grpc","ProtocolVersion":6,"Pid":<pid>,"Test":true,
//   "Addr":{"Network":"unix","String":"<socket path>"}}}
// "Test" tells Terraform that the process is not its own to stop.
std::string reattachValue(const std::string& providerAddress, pid_t pid,
                          const std::string& socketPath);

// What debug mode prints on stdout: a few lines for the developer with the
// export line "\texport TF_REATTACH_PROVIDERS='<value>'" (shell-quoted).
std::string reattachInstructions(const std::string& providerAddress, pid_t pid,
                                 const std::string& socketPath);

}  // namespace zelk::plugin
