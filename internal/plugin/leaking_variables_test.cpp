// Variables that would make a library in the provider write what it
// decrypts, or the keys to decrypt it, have no effect: gRPC's tracers and
// verbosity (Terraform passes its whole environment on) and SSLKEYLOGFILE.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/plugin/self_signed_cert.h"
#include "internal/plugin/testing/plugin_harness.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::plugin {
namespace {

using namespace std::chrono_literals;
using testing::LaunchOptions;
using testing::PluginProcess;

// Distinctive enough that finding it in stderr can only mean the token was logged.
constexpr const char* kToken = "tok-5c1d-never-logged";

// A fatal assertion cannot be used in a function that returns a value, so a failed start is
// recorded here and gives null, which callers must check.
std::unique_ptr<PluginProcess> launchServing(const LaunchOptions& options) {
  base::Result<std::unique_ptr<PluginProcess>> p = testing::startServing(options);
  EXPECT_TRUE(p.ok()) << p.error();
  return p.ok() ? std::move(*p) : nullptr;
}

// ---------------------------------------------------------------------------
// gRPC's tracers

class GrpcTracingTest : public ::testing::TestWithParam<bool> {};

// The parameter turns TLS on or off; the frames hold the marker in either case.
TEST_P(GrpcTracingTest, DecryptedFramesNeverReachTheLog) {
  LaunchOptions options;
  options.tls = GetParam();
  options.env["GRPC_TRACE"] = "all";
  options.env["GRPC_VERBOSITY"] = "debug";
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  // The marker travels inside a request, as a token inside
  // ConfigureProvider does.
  const std::string marker = "zelk-marker-in-a-request-7e41";
  // The health service knows only "" and "plugin". NOT_FOUND therefore shows that the server
  // received the marker and read it, without which its absence from the log would prove nothing.
  EXPECT_EQ(testing::checkHealth(p->channel(), marker).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(p->shutdown().ok());
  // Waiting for the exit first lets the search below cover what is logged during shutdown as well.
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_EQ(p->stderrText().find(marker), std::string::npos) << p->stderrText().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Transport, GrpcTracingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "mtls" : "plaintext"; });

// ---------------------------------------------------------------------------
// SSLKEYLOGFILE

// A TLS listener on 127.0.0.1 that answers one handshake with a certificate
// no client trusts. The TLS 1.3 handshake secrets exist (and a key log would
// be written) before the client rejects the certificate.
class UntrustedTlsServer {
 public:
  // A step that fails returns early and leaves `port_` or `ctx_` unset, which ok() reports. The
  // thread starts last, when all it reads is in place.
  UntrustedTlsServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0, so the kernel picks a free one and getsockname() reads it
    // back.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    const base::Result<Certificate> made = makeSelfSignedCertificate(serverCertificateProfile());
    if (!made) return;
    const Certificate& cert = *made;
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x509);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so these can go.
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~UntrustedTlsServer() {
    // Joined before anything is freed, since the thread uses both the context and the listening
    // socket.
    if (thread_.joinable()) thread_.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return port_ != 0 && ctx_ != nullptr; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // After the handshake ended: whether the server sent its ServerHello.
  bool helloSent() {
    // The join waits for the handshake to end and also makes the thread's plain write to
    // `helloSent_` visible here, so no lock is needed.
    if (thread_.joinable()) thread_.join();
    return helloSent_;
  }

 private:
  void serveOne() {
    pollfd p{fd_, POLLIN, 0};
    // Bounds the wait for a connection to 20 seconds; without it the join would hang if the
    // provider never connected.
    if (poll(&p, 1, 20000) != 1) return;
    const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    // Must be set before SSL_accept(), during which the ServerHello goes out.
    SSL_set_msg_callback(ssl, noteServerHello);
    SSL_set_msg_callback_arg(ssl, &helloSent_);
    SSL_accept(ssl);  // fails when the client rejects the certificate
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd() does not hand over the descriptor, so SSL_free() leaves it open.
    close(conn);
  }

  // OpenSSL calls this for each protocol message. `written` is 1 for those sent, and the first
  // byte of a handshake message is its type.
  static void noteServerHello(int written, int, int contentType, const void* buf, size_t len, SSL*,
                              void* sent) {
    if (written == 1 && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
        *static_cast<const unsigned char*>(buf) == SSL3_MT_SERVER_HELLO) {
      *static_cast<bool*>(sent) = true;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  // Written by the server thread through the message callback; read only after the join.
  bool helloSent_ = false;
};

// A msgpack object of string (or null) attributes, as Terraform encodes
// configuration (strings under 256 bytes).
std::string msgpackObject(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& attributes) {
  // The entry count sits in the low four bits of the first byte, so at most 15 attributes fit: two
  // give 0x82.
  std::string out(1, static_cast<char>(0x80 | attributes.size()));
  auto str = [&out](const std::string& s) {
    // Up to 31 bytes the length shares the marker byte: "token" starts with 0xa5. Longer strings
    // take 0xd9 and one length byte, hence the limit of 255.
    if (s.size() < 32) {
      out.push_back(static_cast<char>(0xa0 | s.size()));
    } else {
      out.push_back(static_cast<char>(0xd9));
      out.push_back(static_cast<char>(s.size()));
    }
    out += s;
  };
  for (const auto& [name, value] : attributes) {
    str(name);
    if (value) {
      str(*value);
    } else {
      // The msgpack nil: the attribute is present and null, not left out.
      out.push_back(static_cast<char>(0xc0));
    }
  }
  return out;
}

// Configures the provider with the untrusted server as its endpoint, then reads a data source,
// which must fail at the certificate. By then a key log would have been written.
TEST(KeyLogTest, HttpsReadsWriteNoTlsKeys) {
  char dir[] = "/tmp/zelk-keylog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string keyLog = std::string(dir) + "/keys";
  UntrustedTlsServer server;
  ASSERT_TRUE(server.ok());

  LaunchOptions options;
  options.withoutMachineSettings();
  options.env["SSLKEYLOGFILE"] = keyLog;
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  auto stub = tfplugin6::Provider::NewStub(p->channel());
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    tfplugin6::ConfigureProvider::Request request;
    request.mutable_config()->set_msgpack(
        msgpackObject({{"endpoint", server.endpoint()}, {"token", kToken}}));
    tfplugin6::ConfigureProvider::Response response;
    ASSERT_TRUE(stub->ConfigureProvider(&ctx, request, &response).ok());
    // Configuring is expected to succeed; the failure belongs to the read below.
    ASSERT_EQ(response.diagnostics_size(), 0) << response.diagnostics(0).summary();
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    tfplugin6::ReadDataSource::Request request;
    request.set_type_name("zelk_secrets");
    request.mutable_config()->set_msgpack(msgpackObject({{"environment", "prod"},
                                                         {"folder", std::nullopt},
                                                         {"project", "shop"},
                                                         {"values", std::nullopt}}));
    tfplugin6::ReadDataSource::Response response;
    ASSERT_TRUE(stub->ReadDataSource(&ctx, request, &response).ok());
    // Asserted first because the next line takes the first diagnostic.
    ASSERT_GE(response.diagnostics_size(), 1);
    EXPECT_EQ(response.diagnostics(0).summary(), "zelk request failed");
  }
  // Keeps the test from passing for nothing: without a ServerHello there were no handshake
  // secrets, and a missing key file would show nothing.
  EXPECT_TRUE(server.helloSent()) << "the read never reached the TLS handshake";
  EXPECT_TRUE(p->shutdown().ok());
  // The process has ended before the file and the log are checked, so neither can still be written
  // to.
  EXPECT_EQ(p->waitExit(5s), 0);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(keyLog, ec)) << "TLS keys written to " << keyLog;
  EXPECT_EQ(p->stderrText().find(kToken), std::string::npos);
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace zelk::plugin
