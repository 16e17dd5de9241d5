/*
 * Starts the provider as a child process with a controlled environment and standard streams, and
 * gives tests gRPC clients to reach it. start() spawns the child and two capture threads, which
 * append its stdout and stderr to strings under one mutex; the waits for text, for the handshake
 * line and for the last output share one condition variable. readHandshake() must succeed before
 * channel() or shutdown() is used, since they take the address and server certificate from the
 * parsed line. A test without that line can connect by socket path through the free functions. The
 * destructor kills a child not yet seen to exit.
 */
#include "internal/plugin/testing/plugin_harness.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "health.grpc.pb.h"
#include "internal/plugin/launch_env.h"
#include "plugin.grpc.pb.h"

extern char** environ;

namespace zelk::plugin::testing {
namespace {

// Variables that steer a launch and must not leak in from the test's own environment; start() sets
// the ones it wants afterwards. A name shorter than seven characters is compared whole and so
// cannot match the prefix.
bool isLaunchVariable(std::string_view name) {
  return name.substr(0, 7) == "PLUGIN_" || name == kMagicCookieKey || name == "TMPDIR";
}

// Folds death by signal into the shell's numbering: SIGKILL (9) becomes 137, SIGSEGV (11) becomes
// 139.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// The environment wins over the path compiled in, and an empty variable counts as unset.
std::string providerBinary() {
  const char* env = std::getenv("ZELK_PROVIDER_BINARY");
  if (env != nullptr && *env != '\0') return env;
#ifdef ZELK_PROVIDER_BINARY_DEFAULT
  return ZELK_PROVIDER_BINARY_DEFAULT;
#else
  return "terraform-provider-zelk";
#endif
}

// nullopt tells start() to remove the variable from the child's environment. Values set for these
// names before this call are lost; values set after it take effect.
void LaunchOptions::withoutMachineSettings() {
  for (const char* name : {"ZELK_ENDPOINT", "ZELK_TOKEN", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                           "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env[name] = std::nullopt;
  }
}

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::start(const LaunchOptions& options) {
  // Created before anything can fail, so that an early return runs the destructor, which removes
  // the temporary directory once its name is stored.
  std::unique_ptr<PluginProcess> p(new PluginProcess);
  p->tls_ = options.tls;

  char dirTemplate[] = "/tmp/zelk-plugin-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    return base::Error{std::string("mkdtemp: ") + std::strerror(errno)};
  }
  p->tempDir_ = dirTemplate;

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || isLaunchVariable(entry.substr(0, eq))) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  env["TMPDIR"] = p->tempDir_;
  if (options.withCookie) env[kMagicCookieKey] = kMagicCookieValue;
  if (options.protocolVersions) env["PLUGIN_PROTOCOL_VERSIONS"] = *options.protocolVersions;
  env["PLUGIN_MIN_PORT"] = "10000";
  env["PLUGIN_MAX_PORT"] = "25000";
  if (options.tls) {
    if (options.clientCertificate) {
      p->clientCert_ = *options.clientCertificate;
    } else {
      base::Result<Certificate> made = makeSelfSignedCertificate(clientCertificateProfile());
      if (!made) return base::Error{made.error()};
      // Kept because channel() must present the certificate that the child is told to expect. Only
      // the certificate goes into the environment, not its key.
      p->clientCert_ = std::move(*made);
    }
    env["PLUGIN_CLIENT_CERT"] = p->clientCert_.certPem;
  }
  // Applied last, so a test can replace or remove what was set above, TMPDIR and the cookie
  // included.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // These pointers lead into envStrings, which must be complete by now and stay unchanged until
  // the spawn: growing it could move the strings.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the raw pipe ends out of children. The child gets the dup2 copies, which
  // do not carry the flag; a stray write end would keep a capture thread from seeing end of file.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return base::Error{std::string("pipe: ") + std::strerror(errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Indexed by the child's descriptor number: it reads from in and writes to out and err.
  const int ends[] = {in[0], out[1], err[1]};
  for (int fd = 0; fd <= 2; ++fd) {
    if (options.closedStdio.count(fd) != 0) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, ends[fd], fd);
    }
  }
  if (options.startInTempDir) posix_spawn_file_actions_addchdir_np(&actions, p->tempDir_.c_str());
  // The child starts with default signal dispositions and an empty mask, as
  // a process started by the CLI does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // argv needs writable characters, hence the copies, which must live until the spawn returns.
  std::string binary = options.binary;
  std::vector<std::string> args = options.args;
  std::vector<char*> argv = {binary.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&p->pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Closed whether or not the spawn worked. While this process held a write end, the capture
  // threads would not reach end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
    // other process.
    p->pid_ = -1;
    return base::Error{"spawn " + binary + ": " + std::strerror(rc)};
  }
  // The marker waits in the pipe; a plugin that never reads stdin leaves it.
  p->stdinRead_ = in[0];
  // Both ends stay open here. Holding the read end means the marker's write cannot raise SIGPIPE
  // if the child is already gone, and holding the write end means the child sees no end of file on
  // stdin.
  p->stdinWrite_ = in[1];
  (void)!write(p->stdinWrite_, kStdinMarker, std::strlen(kStdinMarker));
  // Set before the threads start, since each of them counts it down when its stream ends.
  p->openStreams_ = 2;
  // Captures the object's address and not the unique_ptr, which moves to the caller while the
  // object stays where it is.
  p->outThread_ = std::thread([raw = p.get(), fd = out[0]] { raw->capture(fd, &raw->stdout_); });
  p->errThread_ = std::thread([raw = p.get(), fd = err[0]] { raw->capture(fd, &raw->stderr_); });
  return p;
}

// The order matters: killing the child closes its ends of the pipes, which lets the capture
// threads finish and be joined. A child already reaped by waitExit() is not signalled, since its
// pid may belong to another process by then.
PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !exitStatus_) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (stdinRead_ >= 0) close(stdinRead_);
  if (stdinWrite_ >= 0) close(stdinWrite_);
  if (!tempDir_.empty()) {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

// Reads without the lock and takes it only to append, so the text can be inspected while the child
// is silent. End of file and read errors both end the capture.
void PluginProcess::capture(int fd, std::string* sink) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    sink->append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  --openStreams_;
  changed_.notify_all();
}

base::Status PluginProcess::readHandshake(std::chrono::milliseconds timeout) {
  std::string line;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Ends early only when both streams are finished, so a child that closes stdout alone uses up
    // the timeout. Without a newline, a true result therefore means that the output has ended.
    bool got = changed_.wait_for(lock, timeout, [this] {
      return stdout_.find('\n') != std::string::npos || openStreams_ == 0;
    });
    size_t nl = stdout_.find('\n');
    if (nl == std::string::npos) {
      return base::Error{std::string(got ? "the plugin closed its output before the handshake line"
                                         : "no handshake line within the timeout") +
                         "; stderr: " + stderr_};
    }
    line = stdout_.substr(0, nl);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Handshake h;
  h.line = line;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    // For the last field bar is npos, and substr cuts the huge count down to the rest of the line.
    // "1|6|unix|/tmp/p|grpc|" splits into six fields, the sixth empty, so the trailing bar counts
    // even without TLS.
    h.fields.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (h.fields.size() < 6) {
    return base::Error{"handshake line has fewer than 6 fields: " + line};
  }
  if (h.fields[0] != "1" || h.fields[4] != "grpc") {
    return base::Error{"unexpected core version or transport: " + line};
  }
  h.protocolVersion = std::atoi(h.fields[1].c_str());
  h.network = h.fields[2];
  h.address = h.fields[3];
  if (tls_) {
    std::optional<std::string> der = decodeBase64RawStd(h.fields[5]);
    if (!der || der->empty()) {
      return base::Error{"field 6 is not unpadded standard base64: " + h.fields[5]};
    }
    h.serverCertDer = *der;
    h.serverCertPem = derToPem(*der);
    if (h.serverCertPem.empty()) {
      return base::Error{"field 6 is not a DER certificate"};
    }
  } else if (!h.fields[5].empty()) {
    return base::Error{"field 6 should be empty without TLS: " + line};
  }
  // Stored only after all checks have passed, so a failed call leaves the previous value in place.
  handshake_ = std::move(h);
  return {};
}

base::Result<std::unique_ptr<PluginProcess>> startServing(const LaunchOptions& options) {
  base::Result<std::unique_ptr<PluginProcess>> started = PluginProcess::start(options);
  if (!started) return started;
  // On failure the process object is destroyed on return, which also kills the child.
  if (base::Status handshake = (*started)->readHandshake(); !handshake) {
    return base::Error{handshake.error()};
  }
  return started;
}

std::shared_ptr<grpc::Channel> PluginProcess::channel() const {
  if (!tls_) return connectPlaintext(handshake_.address);
  return connectTls(handshake_.address, handshake_.serverCertPem, &clientCert_);
}

grpc::Status PluginProcess::shutdown() const { return shutdownOver(channel()); }

// The first status is kept because a child can be reaped only once. waitpid has no timeout, hence
// the polling every 5 ms; the deadline is tested after the check, so a zero timeout still looks
// once.
std::optional<int> PluginProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitStatus_ = exitCode(status);
      dumpedCore_ = WIFSIGNALED(status) && WCOREDUMP(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (exitStatus_) {
    // Let the capture threads take the last output.
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, because a descendant of the child could hold the pipes open. The call may thus take
    // up to five seconds longer than its timeout.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return openStreams_ == 0; });
  }
  return exitStatus_;
}

std::string PluginProcess::stdoutText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

std::string PluginProcess::stderrText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

bool PluginProcess::waitForStderr(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return waitFor(&stderr_, text, timeout);
}

bool PluginProcess::waitForStdout(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return waitFor(&stdout_, text, timeout);
}

// The sink must be stdout_ or stderr_, which mutex_ guards. The whole text so far is searched, so
// earlier output counts and a match may span several reads. The child's exit does not cut the wait
// short.
bool PluginProcess::waitFor(const std::string* sink, const std::string& text,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sink->find(text) != std::string::npos; });
}

std::shared_ptr<grpc::Channel> connectTls(const std::string& socketPath,
                                          const std::string& serverCertPem,
                                          const Certificate* client) {
  grpc::SslCredentialsOptions tls;
  // The server's own certificate is the root to verify against, so a server presenting an
  // unrelated one is refused.
  tls.pem_root_certs = serverCertPem;
  if (client != nullptr) {
    tls.pem_private_key = client->keyPem;
    tls.pem_cert_chain = client->certPem;
  }
  grpc::ChannelArguments args;
  // A socket path has no host name to verify, so the certificate is checked for "localhost"
  // instead.
  args.SetSslTargetNameOverride("localhost");
  args.SetMaxReceiveMessageSize(-1);
  // Without this, gRPC may share one connection between channels with the same target and
  // settings, and a new channel would not test a new connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socketPath, grpc::SslCredentials(tls), args);
}

std::shared_ptr<grpc::Channel> connectPlaintext(const std::string& socketPath) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), args);
}

grpc::Status checkHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         std::chrono::milliseconds timeout) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // Waits for the server to come up instead of failing on the first refused connection; the
  // deadline bounds the wait.
  ctx.set_wait_for_ready(true);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  return stub->Check(&ctx, request, &response);
}

grpc::Status shutdownOver(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = ::plugin::GRPCController::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::plugin::Empty request, response;
  return stub->Shutdown(&ctx, request, &response);
}

// Gathers six bits per character and emits a byte whenever eight are there. "TWE" is 19, 22, 4:
// twelve bits give 77 ('M') and leave four, the next six give 97 ('a') and leave two zero bits.
// Padding is rejected because '=' has no value, and an empty text decodes to an empty string.
std::optional<std::string> decodeBase64RawStd(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Older bits may shift out at the top; no more than the lowest twelve are still needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The leftover bits must be zero, so that one byte string has one spelling: "TWF" would also
  // give "Ma" but leaves 01 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical tail
  return out;
}

}  // namespace zelk::plugin::testing
