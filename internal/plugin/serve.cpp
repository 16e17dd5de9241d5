#include "internal/plugin/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "internal/base/catch_all.h"
#include "internal/base/go_quote.h"
#include "internal/base/provider_address.h"
#include "internal/base/write_all.h"
#include "internal/logging/log.h"
#include "internal/plugin/companion_services.h"
#include "internal/plugin/debug_mode.h"
#include "internal/plugin/handshake.h"
#include "internal/plugin/launch_env.h"
#include "internal/plugin/output_pipe_watch.h"
#include "internal/plugin/parent_watch.h"
#include "internal/plugin/process_setup.h"
#include "internal/plugin/self_signed_cert.h"
#include "internal/plugin/socket_path.h"
#include "internal/plugin/stdio_forwarder.h"
#include "internal/rpc/server.h"
#include "internal/rpc/tls_context.h"

namespace zelk::plugin {
namespace {

using logging::Level;

constexpr int kMaxMessageSize = 268435456;  // 256 MiB each way
constexpr const char* kModule = "sdk";
// How long Shutdown waits for handlers to notice their cancellation before
// the process leaves without them.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
// The latest the process exits after Shutdown arrived, whatever the cleanup
// after serving (other layers' destructors, static destructors) is doing;
// the client kills the plugin after 2 s.
constexpr auto kExitDeadline = std::chrono::milliseconds(1000);

void logInitError(std::string_view message, const std::string& error) {
  logging::write(Level::Error, kModule, message, {{"error", error}});
}

// What ends serving: the client's Shutdown call, or a signal in debug mode.
// request() is async-signal-safe: one write to an eventfd.
class ShutdownSignal {
 public:
  ShutdownSignal() : fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~ShutdownSignal() {
    if (fd_ >= 0) close(fd_);
  }
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  int fd() const { return fd_; }
  void request() const noexcept { requestOn(fd_); }
  static void requestOn(int fd) noexcept {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }

 private:
  int fd_;
};

// Debug mode: SIGINT and SIGTERM end serving as Shutdown does. -1 once
// serving has ended.
volatile sig_atomic_t debugShutdownFd = -1;

void requestShutdownOnSignal(int) {
  const int saved = errno;
  ShutdownSignal::requestOn(debugShutdownFd);
  errno = saved;
}

void shutDownOnInterrupt(const ShutdownSignal& shutdown) {
  debugShutdownFd = shutdown.fd();
  struct sigaction action = {};
  action.sa_handler = requestShutdownOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The socket path and debug mode's directory for the termination handler
// (async-signal-safe access).
char terminationSocketPath[kMaxSocketPathLength + 1];
char terminationSocketDir[kMaxSocketPathLength + 1];

// SIGTERM (outside debug mode) and SIGHUP still end the process, but not
// before the socket file (and its private directory) is removed.
void removeSocketAndDie(int sig) {
  if (terminationSocketPath[0] != '\0') unlink(terminationSocketPath);
  if (terminationSocketDir[0] != '\0') rmdir(terminationSocketDir);
  signal(sig, SIG_DFL);
  raise(sig);
}

void removeSocketOnTermination(const std::string& path, const std::string& privateDir, bool debug) {
  if (path.size() > kMaxSocketPathLength) return;
  std::memcpy(terminationSocketPath, path.c_str(), path.size() + 1);
  if (privateDir.size() < path.size()) {
    std::memcpy(terminationSocketDir, privateDir.c_str(), privateDir.size() + 1);
  }
  struct sigaction action = {};
  action.sa_handler = removeSocketAndDie;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  if (!debug) sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

// Where serving listens, once a probe showed that the listener can be
// created there.
struct ListenAt {
  std::string path;
  std::optional<gid_t> group;  // PLUGIN_UNIX_SOCKET_GROUP's
};

base::Result<ListenAt> chooseListener(const std::string& socketDir) {
  const base::Result<std::string> path = newSocketPath(socketDir);
  if (!path) return base::Error{path.error()};
  ListenAt at{*path, std::nullopt};
  const char* groupSpec = std::getenv("PLUGIN_UNIX_SOCKET_GROUP");
  if (groupSpec != nullptr && *groupSpec != '\0') {
    const base::Result<gid_t> group = resolveGroup(groupSpec);
    if (!group) return base::Error{group.error()};
    at.group = *group;
  }
  if (const base::Status probed = probeSocket(at.path); !probed) {
    return base::Error{probed.error()};
  }
  return at;
}

void redirectStdinFromDevNull() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != 0) {
    dup2(fd, 0);
    close(fd);
  }
}

}  // namespace

base::Status serve(const ServeOptions& options) {
  // The process entry did this first thing; a host that did not gets it
  // here, still before gRPC and libcurl start.
  openStandardDescriptors();
  clearLeakingVariables();
  ignoreOpenSslConfiguration();
  raiseOpenFileLimit();
  setDumpable(options.debug);

  if (!options.debug && !cookieMatches(std::getenv(kMagicCookieKey))) {
    base::writeAll(2, kNotAPluginMessage);
    std::exit(1);
  }
  if (!base::parseProviderAddress(options.providerAddress)) {
    return base::Error{"invalid provider address " + base::goQuote(options.providerAddress) +
                       ": expected host/namespace/type"};
  }
  if (!options.providerServiceFactory) return base::Error{"no provider service factory given"};
  logging::setProviderAddress(options.providerAddress);

  int version = kProtocolVersion;
  if (!options.debug) {
    const NegotiatedVersion negotiated =
        negotiateProtocolVersion(std::getenv("PLUGIN_PROTOCOL_VERSIONS"));
    version = negotiated.version;
    if (!negotiated.messages.empty()) base::writeAll(2, negotiated.messages);
  }

  // Started by hand, the process is stopped by hand too; launched by a
  // client, it does not outlive it.
  const ParentWatch parent = options.debug ? ParentWatch::none() : ParentWatch::ofParent();
  // The parent may be gone already, or be a wrapper shell: the pipes the
  // client reads tell as well. Kept before stdio forwarding redirects them.
  const OutputPipeWatch outputs =
      options.debug ? OutputPipeWatch::none() : OutputPipeWatch::ofStandardOutputs();
  ShutdownSignal shutdown;
  if (shutdown.fd() < 0) return base::Error{std::string("eventfd: ") + std::strerror(errno)};
  if (options.debug) {
    shutDownOnInterrupt(shutdown);
  } else {
    // Ctrl-C reaches the whole process group; the client asks for a stop
    // with StopProvider instead.
    signal(SIGINT, SIG_IGN);
  }
  signal(SIGPIPE, SIG_IGN);
  // The client's stdin is never ours to read.
  redirectStdinFromDevNull();
  // The listener. Failing to create it ends serving quietly, as a plugin
  // client expects: logged, no handshake, no error.
  // Debug mode's socket takes no client certificate: it sits in a directory
  // only this user can enter, removed with it.
  std::string socketDir = socketDirectory();
  std::string privateDir;
  struct RemovePrivateDir {
    const std::string& dir;
    ~RemovePrivateDir() {
      if (!dir.empty()) rmdir(dir.c_str());
    }
  } removePrivateDirOnReturn{privateDir};
  if (options.debug) {
    const base::Result<std::string> made = makePrivateSocketDirectory(socketDir);
    if (!made) {
      logInitError("plugin init error", made.error());
      return {};
    }
    socketDir = privateDir = *made;
  }
  const base::Result<ListenAt> listenAt = chooseListener(socketDir);
  if (!listenAt) {
    logInitError("plugin init error", listenAt.error());
    return {};
  }
  const std::string& path = listenAt->path;

  std::shared_ptr<rpc::TlsContext> tls;
  std::string serverCertDer;
  // A reattaching client connects without TLS.
  const char* clientCert = options.debug ? nullptr : std::getenv("PLUGIN_CLIENT_CERT");
  if (clientCert != nullptr && *clientCert != '\0') {
    const base::Result<Certificate> made = makeSelfSignedCertificate(serverCertificateProfile());
    if (!made) {
      logInitError("plugin tls init", made.error());
      return {};
    }
    base::Result<std::shared_ptr<rpc::TlsContext>> context =
        rpc::TlsContext::create({made->certPem, made->keyPem, clientCert});
    if (!context) {
      logInitError("plugin tls init", context.error());
      return {};
    }
    tls = std::move(*context);
    serverCertDer = made->certDer;
  }

  StdioForwarder forwarder;
  std::unique_ptr<rpc::Service> provider = options.providerServiceFactory();
  if (!provider) return base::Error{"the provider service factory returned no service"};
  HealthService health;
  BrokerService broker;
  ControllerService controller([&shutdown] { shutdown.request(); });
  StdioService stdio(forwarder);

  base::Result<std::unique_ptr<rpc::Server>> started =
      rpc::Server::start({"unix:" + path, tls, kMaxMessageSize},
                         {provider.get(), &health, &broker, &controller, &stdio});
  if (!started) {
    unlink(path.c_str());
    logInitError("plugin init error", started.error());
    return {};
  }
  std::unique_ptr<rpc::Server> server = std::move(*started);
  removeSocketOnTermination(path, privateDir, options.debug);
  base::Status socketReady = options.debug ? restrictSocketToOwner(path) : base::Status();
  if (socketReady && listenAt->group) socketReady = applySocketGroup(path, *listenAt->group);
  if (!socketReady) {
    server->shutdown(std::chrono::system_clock::now());
    unlink(path.c_str());
    logInitError("plugin init error", socketReady.error());
    return {};
  }

  logging::write(Level::Debug, kModule, "plugin address",
                 {{"address", path}, {"network", std::string("unix")}});
  int logFd = -1;
  if (options.debug) {
    // Nobody reads a reattached provider's output: it stays on the
    // terminal, log records included.
    base::writeAll(1, reattachInstructions(options.providerAddress, getpid(), path));
  } else {
    const char* multiplex = std::getenv("PLUGIN_MULTIPLEX_GRPC");
    if (!base::writeAll(1, handshakeLine({version, "unix", path, serverCertDer,
                                          multiplex != nullptr && *multiplex != '\0'}))) {
      // Nobody will connect: the client is gone (EPIPE) or never listened.
      const std::string error = std::string("write handshake: ") + std::strerror(errno);
      server->shutdown(std::chrono::system_clock::now());
      unlink(path.c_str());
      return base::Error{error};
    }

    // From here on fds 1 and 2 feed StreamStdio; records keep going to the
    // stderr the process started with.
    logFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (logFd >= 0) logging::setOutputFd(logFd);
    if (const base::Status forwarding = forwarder.start(); !forwarding) {
      logging::write(Level::Warn, kModule, "stdio forwarding disabled",
                     {{"error", forwarding.error()}});
    }
  }

  if (waitForShutdownOrParentExit(shutdown.fd(), parent, outputs) != WaitEnd::Shutdown) {
    logging::write(Level::Debug, kModule, "plugin client exited; shutting down");
  }
  debugShutdownFd = -1;
  logging::write(Level::Debug, kModule, "plugin shutting down");
  std::thread([] {
    std::this_thread::sleep_for(kExitDeadline);
    (void)base::catchAll([] {
      logging::write(Level::Debug, kModule, "cleanup after serving did not finish; exiting now");
    });
    _exit(0);
  }).detach();
  if (options.onShutdown) options.onShutdown();
  unlink(path.c_str());
  if (!privateDir.empty()) rmdir(privateDir.c_str());
  forwarder.close();

  // An immediate deadline cancels every call in flight; a handler that does
  // not notice (a blocked read, say) is not waited for.
  std::promise<void> stopped;
  std::future<void> done = stopped.get_future();
  std::thread stopper([&server, &stopped] {
    // Whatever happens, the wait below ends: on time, or by its grace.
    if (base::catchAll([&] { server->shutdown(std::chrono::system_clock::now()); })) {
      (void)base::catchAll([&] { stopped.set_value(); });
    }
  });
  if (done.wait_for(kStopGrace) != std::future_status::ready) {
    logging::write(Level::Debug, kModule, "calls still in flight at shutdown; exiting now");
    _exit(0);
  }
  stopper.join();
  server.reset();
  // logFd stays open to the end of the process: a thread that took it as
  // its output (a batch of records held back, say) may write to it later,
  // and a closed number would pass those records to whatever file takes it
  // next.
  if (!options.debug) forwarder.stop(logFd);
  return {};
}

std::string fatalErrorLine(const std::string& error) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(stamp) + " " + error + "\n";
}

}  // namespace zelk::plugin
