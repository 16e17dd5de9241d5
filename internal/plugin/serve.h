// The plugin host: everything between the process start and Terraform's
// Shutdown call. It checks the launch cookie, negotiates the protocol,
// listens on a Unix socket (mutual TLS when the client sent a certificate),
// serves the provider service beside the companion services, announces
// itself with the handshake line and forwards the process's stdout/stderr.
//
//   zelk::plugin::ServeOptions options;
//   options.providerAddress = "registry.terraform.io/zelklab/zelk";
//   options.providerServiceFactory = [] { return std::make_unique<MyService>(); };
//   zelk::base::Status served = zelk::plugin::serve(options);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace zelk::rpc {
class Service;
}

namespace zelk::plugin {

struct ServeOptions {
  // host/namespace/type; names the provider's log module and level variable.
  std::string providerAddress;
  // Called exactly once, before the handshake line; the service it returns
  // (tfplugin6.Provider) serves the whole process.
  std::function<std::unique_ptr<rpc::Service>()> providerServiceFactory;
  // Optional: called once when the client's Shutdown arrives, before the
  // server stops; calls in flight are cancelled right after. Must not block.
  std::function<void()> onShutdown;
  // Debug mode, for a process started by hand (under a debugger, say): no
  // launch cookie or negotiation, no TLS, no handshake line and no stdio
  // forwarding; instead the TF_REATTACH_PROVIDERS value for Terraform is
  // printed on stdout. Serves until SIGINT or SIGTERM (or Shutdown), then
  // removes the socket. The process stays dumpable.
  bool debug = false;
};

// Blocks until serving ends. Succeeds when serving ended normally (after
// Shutdown, or in debug mode SIGINT/SIGTERM, or after a listener that could
// not be created, which is logged). The client going away ends serving as
// Shutdown does: its process exits, or the pipes it reads stdout and stderr
// from lose their reader. An error, the socket removed, when the handshake
// line cannot be written (the client is gone already). Started without the
// launch cookie it writes the refusal to stderr and exits the process with
// status 1. When calls in flight do not end promptly after Shutdown it exits
// the process with 0 itself rather than wait for them.
base::Status serve(const ServeOptions& options);

// The line the process entry writes to stderr for an error from serve():
// local "YYYY/MM/DD HH:MM:SS <error>\n".
std::string fatalErrorLine(const std::string& error);

}  // namespace zelk::plugin
