// Test harness: launches a provider binary exactly as Terraform's plugin
// client does and connects to it the same way.
//
//   auto started = startServing({});               // cookie, PLUGIN_*, fresh client
//   ASSERT_TRUE(started.ok()) << started.error();  // certificate; handshake read
//   std::unique_ptr<PluginProcess> p = std::move(*started);
//   auto stub = tfplugin6::Provider::NewStub(p->channel());  // mutual TLS
//   ...
//   EXPECT_TRUE(p->shutdown().ok());
//   EXPECT_EQ(p->waitExit(std::chrono::seconds(2)), 0);
//
// The launch: the CLI's environment (the test's own, less any PLUGIN_* and
// cookie variables) plus TF_PLUGIN_MAGIC_COOKIE, PLUGIN_PROTOCOL_VERSIONS,
// PLUGIN_MIN_PORT/PLUGIN_MAX_PORT and PLUGIN_CLIENT_CERT (a P-521/SHA-512
// certificate made for this launch); TMPDIR points at a fresh directory of
// the process's own, removed with it. No arguments; stdin is a pipe holding
// kStdinMarker (see stdinProbeFd); stdout and stderr are captured. Options
// add arguments, close standard descriptors or start the process in its
// temporary directory (where a core dump would land).
#pragma once

#include <grpcpp/support/status.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/plugin/testing/test_certificates.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace zelk::plugin::testing {

inline constexpr const char* kStdinMarker = "zelk-stdin-probe\n";

// The provider binary of this build ($ZELK_PROVIDER_BINARY overrides).
std::string providerBinary();

struct LaunchOptions {
  std::string binary = providerBinary();
  bool withCookie = true;
  bool tls = true;  // false: as with TF_DISABLE_PLUGIN_TLS, no PLUGIN_CLIENT_CERT
  std::optional<std::string> protocolVersions = "5,6";  // nullopt: unset
  // The client certificate to send; a fresh one per launch when unset.
  std::optional<Certificate> clientCertificate;
  // Applied last; nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  // Command-line arguments after the program name (Terraform passes none).
  std::vector<std::string> args;
  // Standard descriptors (0, 1, 2) the process starts without; what it
  // writes to a closed one is not captured.
  std::set<int> closedStdio;
  // Start in tempDir() instead of the caller's working directory.
  bool startInTempDir = false;

  // Unsets the provider's own settings (ZELK_ENDPOINT, ZELK_TOKEN) and the
  // proxy variables, so that the launch sees none of the machine's.
  void withoutMachineSettings();
};

struct Handshake {
  std::string line;  // without the newline
  std::vector<std::string> fields;
  int protocolVersion = 0;
  std::string network;
  std::string address;        // socket path
  std::string serverCertDer;  // decoded field 6; empty when TLS is off
  std::string serverCertPem;
};

class PluginProcess {
 public:
  // Starts the binary; an error when it could not be started.
  static base::Result<std::unique_ptr<PluginProcess>> start(const LaunchOptions& options);
  // Kills a child still running and removes its temporary directory.
  ~PluginProcess();

  // Waits for the first stdout line and parses it (field 6 must be unpadded
  // base64 of a DER certificate when TLS is on). An error when the process
  // exits first, the wait times out, or the line is malformed.
  base::Status readHandshake(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const Handshake& handshake() const { return handshake_; }

  // A channel as the CLI opens it: mutual TLS with this launch's client
  // certificate, trusting only the handshake's server certificate, server
  // name "localhost"; plaintext when TLS is off. Needs readHandshake first.
  std::shared_ptr<grpc::Channel> channel() const;

  // GRPCController/Shutdown with a deadline of a few seconds.
  grpc::Status shutdown() const;

  pid_t pid() const { return pid_; }
  // Exit status (128 + signal when killed), or nullopt if the process is
  // still running after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // After waitExit: whether the kernel wrote a core dump of the process.
  bool dumpedCore() const { return dumpedCore_; }

  // Everything captured so far.
  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until stderr (stdout) contains `text`.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

  const Certificate& clientCertificate() const { return clientCert_; }
  const std::string& tempDir() const { return tempDir_; }
  // The read end of the child's stdin pipe: kStdinMarker is still there if
  // the plugin never read its stdin.
  int stdinProbeFd() const { return stdinRead_; }

 private:
  PluginProcess() = default;
  void capture(int fd, std::string* sink);
  bool waitFor(const std::string* sink, const std::string& text,
               std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  bool dumpedCore_ = false;
  bool tls_ = true;
  Certificate clientCert_;
  std::string tempDir_;
  Handshake handshake_;
  int stdinRead_ = -1;
  int stdinWrite_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  int openStreams_ = 0;
  std::thread outThread_;
  std::thread errThread_;
};

// start() and readHandshake(): a process that is serving, or the error of
// either step (the process, if started, is killed).
base::Result<std::unique_ptr<PluginProcess>> startServing(const LaunchOptions& options);

// Channels of other kinds, for tests that expect to be refused.
std::shared_ptr<grpc::Channel> connectTls(const std::string& socketPath,
                                          const std::string& serverCertPem,
                                          const Certificate* client);
std::shared_ptr<grpc::Channel> connectPlaintext(const std::string& socketPath);

// grpc.health.v1.Health/Check for `service`, waiting for the server to be
// ready up to `timeout`.
grpc::Status checkHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// GRPCController/Shutdown with a deadline of a few seconds.
grpc::Status shutdownOver(const std::shared_ptr<grpc::Channel>& channel);

// Decodes standard base64 without padding; nullopt when malformed or padded.
std::optional<std::string> decodeBase64RawStd(const std::string& text);

}  // namespace zelk::plugin::testing
