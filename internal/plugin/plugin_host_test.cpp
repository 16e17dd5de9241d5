// The provider process as Terraform meets it: launched through the harness,
// spoken to over the real Unix socket with real mutual TLS.
#include <fcntl.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grp.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "health.grpc.pb.h"
#include "internal/plugin/launch_env.h"
#include "internal/plugin/testing/plugin_harness.h"
#include "plugin.grpc.pb.h"
#include "tfplugin6.grpc.pb.h"

namespace zelk::plugin {
namespace {

using namespace std::chrono_literals;
using testing::LaunchOptions;
using testing::PluginProcess;
using HealthStatus = grpc::health::v1::HealthCheckResponse;

// The path is compiled in as a macro. Tests that need the test host's hooks, switched on by
// ZELK_TEST_HOST_ variables or a signal, put it in options.binary; the others leave the harness's
// choice alone.
std::string testHostBinary() { return ZELK_TEST_HOST_BINARY; }

// Does not wait for a handshake, which suits launches expected to end before they serve. A failed
// start is recorded with EXPECT, because ASSERT cannot be used in a function that returns a value;
// the caller gets nullptr and has to stop with ASSERT_TRUE(p).
std::unique_ptr<PluginProcess> launch(const LaunchOptions& options = {}) {
  base::Result<std::unique_ptr<PluginProcess>> p = PluginProcess::start(options);
  EXPECT_TRUE(p.ok()) << p.error();
  return p.ok() ? std::move(*p) : nullptr;
}

// Launches and reads the handshake; fails the test when either fails.
std::unique_ptr<PluginProcess> launchServing(const LaunchOptions& options = {}) {
  base::Result<std::unique_ptr<PluginProcess>> p = testing::startServing(options);
  EXPECT_TRUE(p.ok()) << p.error();
  return p.ok() ? std::move(*p) : nullptr;
}

// `status` is written even when the call fails, and then holds the default of an empty response,
// UNKNOWN. Callers therefore look at the returned grpc::Status as well.
grpc::Status healthCheck(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         HealthStatus::ServingStatus* status = nullptr,
                         std::chrono::milliseconds timeout = 5s) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  HealthStatus response;
  grpc::Status s = stub->Check(&ctx, request, &response);
  if (status != nullptr) *status = response.status();
  return s;
}

// Non-empty lines of a text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text. For "a\n\nb" the newlines at 1
    // and 2 give "a" and an empty line that is dropped; then nl becomes 4, "b" is added, and start
    // = 5 ends the loop.
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// JSON log records among stderr lines.
std::vector<nlohmann::json> records(const std::string& stderrText) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines(stderrText)) {
    // A record need not start its line: the messages about bad protocol versions carry no newline,
    // so the first record can follow one directly. Parsing starts at the first brace for that
    // reason.
    size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    // With exceptions switched off, text that is not JSON gives a discarded value. That is no
    // object, so the line is passed over instead of ending the test.
    auto j = nlohmann::json::parse(line.substr(brace), nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

// Level and message must match exactly, while `errorPart` may occur anywhere in the record's
// "error" field. An empty `errorPart` accepts a record with whatever error, or with none. A
// missing key reads as "" and so does not match a non-empty expectation.
bool hasRecord(const std::string& stderrText, const std::string& level, const std::string& message,
               const std::string& errorPart = "") {
  for (const auto& r : records(stderrText)) {
    if (r.value("@level", "") != level || r.value("@message", "") != message) continue;
    if (errorPart.empty() || r.value("error", "").find(errorPart) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Started by hand

struct RefusalCase {
  const char* name;
  // nullopt leaves the cookie variable out of options.env, whereas "" sets it to an empty value;
  // the two are separate cases.
  std::optional<std::string> cookie;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, PrintsThreeLinesAndExitsOne) {
  LaunchOptions options;
  options.withCookie = false;
  if (GetParam().cookie) options.env[kMagicCookieKey] = *GetParam().cookie;
  auto p = launch(options);
  ASSERT_TRUE(p);
  // The exit is awaited before the outputs are compared, because a process that is still running
  // could write more.
  EXPECT_EQ(p->waitExit(10s), 1);
  EXPECT_EQ(p->stderrText(), kNotAPluginMessage);
  EXPECT_EQ(p->stdoutText(), "");
  EXPECT_TRUE(std::filesystem::is_empty(p->tempDir())) << "no socket for a refused launch";
}

// The last case is the right cookie plus a newline. It fails if the comparison trims the value or
// looks at a prefix alone.
INSTANTIATE_TEST_SUITE_P(
    Launch, RefusalTest,
    ::testing::Values(RefusalCase{"no_cookie", std::nullopt}, RefusalCase{"empty_cookie", ""},
                      RefusalCase{"wrong_cookie", std::string(64, 'a')},
                      RefusalCase{"cookie_with_newline", std::string(kMagicCookieValue) + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Negotiation and the handshake line

struct NegotiationCase {
  const char* name;
  // nullopt is a launch with no offer at all, as opposed to an offer that is the empty string.
  std::optional<std::string> offered;
  std::string message;  // what stderr starts with
};
void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, AlwaysSixWithMessagesForBadEntries) {
  LaunchOptions options;
  options.protocolVersions = GetParam().offered;
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  // The answer does not depend on the offer: a client that lists 5 alone still gets 6.
  EXPECT_EQ(p->handshake().protocolVersion, 6);
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
  std::string err = p->stderrText();
  // This has to be an ASSERT: if stderr were shorter than the message, the substr below would
  // start past the end and throw std::out_of_range.
  ASSERT_EQ(err.substr(0, GetParam().message.size()), GetParam().message);
  // The message has no newline; what follows is the first log record.
  std::string rest = err.substr(GetParam().message.size());
  EXPECT_TRUE(rest.empty() || rest[0] == '{') << err;
}

// An empty offer brings no message, but an empty entry between commas does. In the last case " 6"
// is rejected with its space, so entries are not trimmed, and the two messages stand back to back
// with nothing between them. The raw string holds a backslash and a t, so the tab is expected in
// escaped form.
INSTANTIATE_TEST_SUITE_P(
    Versions, NegotiationTest,
    ::testing::Values(NegotiationCase{"five_six", "5,6", ""},
                      NegotiationCase{"six_five", "6,5", ""}, NegotiationCase{"only_five", "5", ""},
                      NegotiationCase{"unset", std::nullopt, ""}, NegotiationCase{"empty", "", ""},
                      NegotiationCase{"word", "x,6", R"(server sent invalid plugin version "x")"},
                      NegotiationCase{"empty_entry", "6,,5",
                                      R"(server sent invalid plugin version "")"},
                      NegotiationCase{"space_and_tab", " 6,\t",
                                      R"(server sent invalid plugin version " 6")"
                                      R"(server sent invalid plugin version "\t")"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HandshakeCase {
  const char* name;
  bool tls;
  // Value for PLUGIN_MULTIPLEX_GRPC; with nullopt the test does not set the variable.
  std::optional<std::string> multiplex;
  size_t fields;
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeLineTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeLineTest, FieldsAndHealthOverTheAnnouncedTransport) {
  const HandshakeCase& c = GetParam();
  LaunchOptions options;
  options.tls = c.tls;
  if (c.multiplex) options.env["PLUGIN_MULTIPLEX_GRPC"] = *c.multiplex;
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  const auto& h = p->handshake();
  // Stops the test on a wrong count, since the checks below index the fields by position, up to
  // fields[6] when seven are expected.
  ASSERT_EQ(h.fields.size(), c.fields) << h.line;
  EXPECT_EQ(h.fields[0], "1");
  EXPECT_EQ(h.fields[1], "6");
  EXPECT_EQ(h.network, "unix");
  EXPECT_EQ(h.fields[4], "grpc");
  if (c.fields == 7) {
    EXPECT_EQ(h.fields[6], "true");
  }
  EXPECT_EQ(p->stdoutText(), h.line + "\n") << "nothing else on stdout";
  // The sixth field must be empty exactly when TLS is off. When it is filled it may hold no '=',
  // the base64 padding character.
  EXPECT_EQ(h.fields[5].find('='), std::string::npos);
  EXPECT_EQ(h.fields[5].empty(), !c.tls);
  // regex_match compares the whole file name: plugin123 passes, while plugin or plugin123.sock
  // would not.
  EXPECT_TRUE(std::regex_match(std::filesystem::path(h.address).filename().string(),
                               std::regex("plugin[0-9]+")))
      << h.address;
  HealthStatus::ServingStatus status{};
  ASSERT_TRUE(healthCheck(p->channel(), "plugin", &status).ok());
  EXPECT_EQ(status, HealthStatus::SERVING);
  // In the gRPC health protocol the empty service name asks about the server as a whole, so both
  // the named and the overall status have to be SERVING.
  ASSERT_TRUE(healthCheck(p->channel(), "", &status).ok());
  EXPECT_EQ(status, HealthStatus::SERVING);
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
}

// The value "1" also yields a seventh field, which must still read "true". An empty value counts
// as unset and leaves six fields. The variable works the same way with and without TLS.
INSTANTIATE_TEST_SUITE_P(Handshake, HandshakeLineTest,
                         ::testing::Values(HandshakeCase{"mtls", true, std::nullopt, 6},
                                           HandshakeCase{"plaintext", false, std::nullopt, 6},
                                           HandshakeCase{"multiplex", true, "true", 7},
                                           HandshakeCase{"multiplex_any_value", false, "1", 7},
                                           HandshakeCase{"multiplex_empty", true, "", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeTest, FreshServerCertificatePerLaunch) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  // A reference into p's handshake, valid because p lives to the end of the test. Both processes
  // are therefore running when their certificates are compared.
  const std::string& pem = p->handshake().serverCertPem;
  auto q = launchServing();
  ASSERT_TRUE(q);
  EXPECT_NE(pem, q->handshake().serverCertPem);
}

// ---------------------------------------------------------------------------
// Who gets in

struct RefusedClientCase {
  const char* name;
  enum Kind { OtherCertificate, NoCertificate, Plaintext } kind;
};
void PrintTo(const RefusedClientCase& c, std::ostream* os) { *os << c.name; }

class RefusedClientTest : public ::testing::TestWithParam<RefusedClientCase> {};

TEST_P(RefusedClientTest, IsRefusedWhileTheRealClientIsServed) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  const auto& h = p->handshake();
  // A well-formed client certificate that this launch was not told about. A refusal is then due to
  // whose certificate it is, not to a malformed one.
  const base::Result<Certificate> madeOther = makeSelfSignedCertificate(clientCertificateProfile());
  ASSERT_TRUE(madeOther.ok()) << madeOther.error();
  const Certificate& other = *madeOther;
  std::shared_ptr<grpc::Channel> channel;
  // The two TLS clients are given the real server certificate, so they trust the server and the
  // connection can fail only over what the client presents or leaves out.
  switch (GetParam().kind) {
    case RefusedClientCase::OtherCertificate:
      channel = testing::connectTls(h.address, h.serverCertPem, &other);
      break;
    case RefusedClientCase::NoCertificate:
      channel = testing::connectTls(h.address, h.serverCertPem, nullptr);
      break;
    case RefusedClientCase::Plaintext:
      channel = testing::connectPlaintext(h.address);
      break;
  }
  grpc::Status s = healthCheck(channel, "plugin", nullptr, 3s);
  EXPECT_FALSE(s.ok());
  // The code tells a refusal from a hang: a connection that is turned away ends in UNAVAILABLE,
  // whereas one left dangling would run into the 3 s deadline and end in DEADLINE_EXCEEDED.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  HealthStatus::ServingStatus status{};
  // Asked after the refused attempt, so it also shows that the attempt did not disturb the server.
  EXPECT_TRUE(healthCheck(p->channel(), "plugin", &status).ok()) << "the real client still gets in";
  EXPECT_EQ(status, HealthStatus::SERVING);
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, RefusedClientTest,
    ::testing::Values(RefusedClientCase{"other_certificate", RefusedClientCase::OtherCertificate},
                      RefusedClientCase{"no_certificate", RefusedClientCase::NoCertificate},
                      RefusedClientCase{"plaintext", RefusedClientCase::Plaintext}),
    [](const auto& info) { return std::string(info.param.name); });

// TLS checked with OpenSSL directly: the protocol versions accepted, ALPN
// "h2", and client certificates verified against PLUGIN_CLIENT_CERT (under
// TLS 1.3 the server checks the certificate after the handshake, so the
// proof is that the HTTP/2 connection then gets the server's SETTINGS).
//
// TLS 1.2 is exercised with a P-256 client key: gRPC's server limits its
// TLS 1.2 curves to P-256, which also bounds the client key there ("wrong
// curve" for P-521). Terraform's Go client offers TLS 1.3 and the server
// supports it, so the CLI's P-521 certificate always meets TLS 1.3.
struct TlsVersionCase {
  const char* name;
  // Used as both the lowest and the highest version the client offers, so the handshake succeeds
  // with exactly this version or not at all.
  int version;
  CertificateProfile::Curve clientCurve;
  // When true, the client presents a second certificate made from the same profile, while the
  // server is told of the first.
  bool otherClientCert;
  // Stands for more than a finished handshake: the server must also have sent its SETTINGS frame.
  bool accepted;
};
void PrintTo(const TlsVersionCase& c, std::ostream* os) { *os << c.name; }

class TlsVersionTest : public ::testing::TestWithParam<TlsVersionCase> {};

TEST_P(TlsVersionTest, VersionsAlpnAndClientVerification) {
  const TlsVersionCase& c = GetParam();
  signal(SIGPIPE, SIG_IGN);  // the server may close while we write
  CertificateProfile profile = clientCertificateProfile();
  profile.curve = c.clientCurve;
  const base::Result<Certificate> trusted = makeSelfSignedCertificate(profile);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  // Starts as a copy of the trusted certificate. The branch below replaces it with a new one of
  // the same profile and curve, so the two differ in identity and not in kind, and a refusal
  // cannot be blamed on the curve.
  base::Result<Certificate> client = trusted;
  if (c.otherClientCert) {
    client = makeSelfSignedCertificate(profile);
    ASSERT_TRUE(client.ok()) << client.error();
  }
  LaunchOptions options;
  options.clientCertificate = *trusted;
  auto p = launchServing(options);
  ASSERT_TRUE(p);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions
  SSL_CTX_set_min_proto_version(ctx, c.version);
  SSL_CTX_set_max_proto_version(ctx, c.version);
  // BIO_new_mem_buf reads the PEM text in place without copying it. `client` and `p`, which own
  // the strings, outlive the BIOs.
  BIO* certBio = BIO_new_mem_buf(client->certPem.data(), static_cast<int>(client->certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(client->keyPem.data(), static_cast<int>(client->keyPem.size()));
  BIO* rootBio = BIO_new_mem_buf(p->handshake().serverCertPem.data(),
                                 static_cast<int>(p->handshake().serverCertPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  X509* root = PEM_read_bio_X509(rootBio, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cert && key && root);
  // The context takes its own references to the certificate and the key, and the store does the
  // same with the root. That is why the three objects are still freed separately at the end.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The certificate from the handshake line becomes a trust root, which is how a self-signed
  // server certificate can pass the peer verification set below.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN's wire form puts a length byte before each protocol name: 2, then the two letters of
  // "h2".
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The structure was zeroed and the copy stops one byte short of the array, so the path stays
  // terminated whatever its length.
  std::strncpy(addr.sun_path, p->handshake().address.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Makes the name part of the certificate check: the verify result is X509_V_OK only if the
  // server's certificate is issued for localhost.
  SSL_set1_host(ssl, "localhost");
  // Under TLS 1.2 the server judges the client certificate during the handshake, so a refusal
  // shows up here. Under TLS 1.3 this call can succeed for a client that is about to be refused,
  // and the exchange below decides.
  bool accepted = SSL_connect(ssl) == 1;
  if (accepted) {
    EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
    const unsigned char* selected = nullptr;
    unsigned int selectedLen = 0;
    SSL_get0_alpn_selected(ssl, &selected, &selectedLen);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), selectedLen), "h2");
    // HTTP/2 preface and an empty SETTINGS frame; the server answers with
    // its own SETTINGS frame (type 4) once it has accepted the client.
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // A bare 9-byte frame header: three bytes of length (0), type 4, flags 0 and a four-byte
    // stream number (0). The explicit count is needed because the literal would otherwise end at
    // its first zero byte.
    preface += std::string("\0\0\0\x04\0\0\0\0\0", 9);
    SSL_write(ssl, preface.data(), static_cast<int>(preface.size()));
    unsigned char frame[9];
    int got = 0;
    // SSL_read may return fewer bytes than asked for, so the header is collected piece by piece.
    // An alert or a closed connection gives n <= 0 and leaves `got` below 9, which counts as not
    // accepted.
    while (got < 9) {
      int n = SSL_read(ssl, frame + got, 9 - got);
      if (n <= 0) break;
      got += n;
    }
    accepted = got == 9 && frame[3] == 4;
  }
  // A refused handshake leaves entries in this thread's OpenSSL error queue. Left there, they
  // could be taken for errors of a later TLS call on the same thread.
  ERR_clear_error();
  EXPECT_EQ(accepted, c.accepted);
  SSL_free(ssl);
  // SSL_set_fd does not hand the descriptor over to the SSL object, so it has to be closed here.
  close(fd);
  SSL_CTX_free(ctx);
  X509_free(cert);
  X509_free(root);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  BIO_free(rootBio);
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
}

// The refused cases come in two sorts. TLS 1.1 fails although the certificate is the trusted one,
// so the version alone is at fault; the other_client cases use a version that is accepted one line
// earlier, so there the certificate is at fault.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsVersionTest,
    ::testing::Values(TlsVersionCase{"tls1_1_refused", TLS1_1_VERSION,
                                     CertificateProfile::Curve::P256, false, false},
                      TlsVersionCase{"tls1_2", TLS1_2_VERSION, CertificateProfile::Curve::P256,
                                     false, true},
                      TlsVersionCase{"tls1_2_other_client", TLS1_2_VERSION,
                                     CertificateProfile::Curve::P256, true, false},
                      TlsVersionCase{"tls1_3_cli_profile", TLS1_3_VERSION,
                                     CertificateProfile::Curve::P521, false, true},
                      TlsVersionCase{"tls1_3_other_client", TLS1_3_VERSION,
                                     CertificateProfile::Curve::P521, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Services

// Server reflection spoken by hand (the reflection stubs are not shipped):
// one request on the bidi stream, one response back.
std::string reflectionExchange(const std::shared_ptr<grpc::Channel>& channel,
                               const std::string& request) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  // Waits for the next completion and checks that it belongs to the operation just started. One
  // operation is outstanding at a time, so the tags 1 to 5 must come back in order. The result is
  // the operation's ok flag, and the deadline on the context keeps a silent server from blocking
  // the queue for good.
  auto next = [&cq](intptr_t want) {
    void* tag;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(reinterpret_cast<intptr_t>(tag), want);
    return ok;
  };
  auto call =
      stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  if (!next(1)) return "";
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1);
  call->Write(out, reinterpret_cast<void*>(2));
  next(2);
  grpc::ByteBuffer in;
  call->Read(&in, reinterpret_cast<void*>(3));
  // A false result means the stream ended without a response. The call is still finished below, so
  // that its status is reported before the empty string is returned.
  bool got = next(3);
  call->WritesDone(reinterpret_cast<void*>(4));
  next(4);
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  next(5);
  EXPECT_TRUE(status.ok()) << status.error_message();
  if (!got) return "";
  // A received buffer may be split into several slices; they are joined so that the bytes can be
  // parsed as one message.
  std::vector<grpc::Slice> slices;
  in.Dump(&slices);
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return bytes;
}

// Encodes one protobuf field by hand: tag, length, bytes. lengthDelimited(7, "") gives the tag 7 *
// 8 + 2 = 58 and the length 0, that is the two bytes 3A 00.
std::string lengthDelimited(int field, const std::string& value) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  coded.WriteTag(google::protobuf::internal::WireFormatLite::MakeTag(
      field, google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
  coded.WriteVarint32(static_cast<uint32_t>(value.size()));
  coded.WriteString(value);
  // The string stream hands out a buffer larger than what is written. Trim gives the rest back, so
  // `out` has its true length before the return statement takes it.
  coded.Trim();
  return out;
}

// Values of the length-delimited fields numbered `field` in a message.
std::vector<std::string> fieldValues(const std::string& message, int field) {
  using google::protobuf::internal::WireFormatLite;
  std::vector<std::string> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                                            static_cast<int>(message.size()));
  // ReadTag returns 0 at the end of the message and on a broken tag, and both end the loop. A
  // truncated field ends it too; the values collected until then are returned, without an error.
  while (uint32_t tag = in.ReadTag()) {
    // The number alone is not enough: a field with the wanted number but another wire type is
    // skipped like a foreign field.
    if (WireFormatLite::GetTagFieldNumber(tag) == field &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t len;
      std::string value;
      if (!in.ReadVarint32(&len) || !in.ReadString(&value, static_cast<int>(len))) break;
      out.push_back(value);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return out;
}

TEST(ReflectionTest, ListsAndDescribesEveryService) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  auto channel = p->channel();
  // ServerReflectionRequest.list_services = 7 -> list_services_response = 6
  // -> repeated ServiceResponse service = 1 -> name = 1.
  std::string response = reflectionExchange(channel, lengthDelimited(7, ""));
  std::set<std::string> names;
  // Each level of nesting is unpacked by one more fieldValues call, since a nested message is
  // itself a length-delimited value.
  for (const auto& list : fieldValues(response, 6)) {
    for (const auto& service : fieldValues(list, 1)) {
      for (const auto& name : fieldValues(service, 1)) names.insert(name);
    }
  }
  std::set<std::string> want = {"grpc.health.v1.Health",
                                "plugin.GRPCBroker",
                                "plugin.GRPCController",
                                "plugin.GRPCStdio",
                                "grpc.reflection.v1alpha.ServerReflection",
                                "tfplugin6.Provider"};
  // Looks for each wanted name in turn instead of comparing the sets, so further services do not
  // fail the test and a failure names the service that is absent.
  for (const auto& name : want) EXPECT_TRUE(names.count(name)) << name;

  // file_containing_symbol = 4 -> file_descriptor_response = 4 ->
  // repeated bytes file_descriptor_proto = 1.
  for (const std::string symbol : {"plugin.GRPCStdio", "tfplugin6.Provider"}) {
    // A service absent from the list has already been reported above; asking for its description
    // would add a second failure for the same cause.
    if (!names.count(symbol)) continue;
    std::string r = reflectionExchange(channel, lengthDelimited(4, symbol));
    bool described = false;
    for (const auto& fdr : fieldValues(r, 4)) {
      for (const auto& bytes : fieldValues(fdr, 1)) {
        google::protobuf::FileDescriptorProto file;
        ASSERT_TRUE(file.ParseFromString(bytes));
        for (const auto& s : file.service()) {
          // The reply may hold several files, so it is enough that one of them declares the
          // service. The full name is the package, a dot and the service's name, as in "plugin" +
          // "." + "GRPCStdio".
          described = described || file.package() + "." + s.name() == symbol;
        }
      }
    }
    EXPECT_TRUE(described) << symbol;
  }
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
}

TEST(MessageSizeTest, AcceptsMessagesOverTheGrpcDefault) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  // 5 MiB is over gRPC's 4 MiB default: with the default the server would
  // end the stream with RESOURCE_EXHAUSTED instead of reading it.
  auto stub = ::plugin::GRPCBroker::NewStub(p->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = stub->StartStream(&ctx);
  ::plugin::ConnInfo big;
  // 5 << 20 is 5,242,880 bytes, against a default limit of 4,194,304.
  big.set_address(std::string(5 << 20, 'a'));
  EXPECT_TRUE(stream->Write(big));
  EXPECT_TRUE(stream->WritesDone());
  ::plugin::ConnInfo info;
  // No message is expected in return, so Read has to report the end of the stream. A successful
  // Write does not yet prove that the server took the message; the status from Finish does.
  EXPECT_FALSE(stream->Read(&info));
  grpc::Status s = stream->Finish();
  EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
}

TEST(BrokerTest, StartStreamStaysOpenUntilTheClientCloses) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  auto stub = ::plugin::GRPCBroker::NewStub(p->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto stream = stub->StartStream(&ctx);
  // Half-closes the stream from the client's side. The server must answer by ending it with OK and
  // without sending a ConnInfo, inside the 5 s deadline.
  ASSERT_TRUE(stream->WritesDone());
  ::plugin::ConnInfo info;
  EXPECT_FALSE(stream->Read(&info));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(StdioTest, StreamStdioCarriesWhatTheProcessWrites) {
  LaunchOptions options;
  options.binary = testHostBinary();
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  auto stub = ::plugin::GRPCStdio::NewStub(p->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  google::protobuf::Empty empty;
  auto reader = stub->StreamStdio(&ctx, empty);
  // The signal makes the test host write its probe texts. It is sent after the stream has been
  // requested, and the loop below waits for the data.
  ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
  // 13 + 3000 = 3013 bytes, more than two messages of 1024 can carry, so the text has to arrive in
  // at least three pieces and be put together again.
  const std::string wantOut = "probe-stdout\n" + std::string(3000, 'x');
  const std::string wantErr = "probe-stderr\n";
  std::string out, err;
  ::plugin::StdioData data;
  // Pieces of the two outputs may arrive interleaved, so each is added to the text of its own
  // channel. The loop ends when both have their full length, or when Read fails, at the latest on
  // the 10 s deadline.
  while ((out.size() < wantOut.size() || err.size() < wantErr.size()) && reader->Read(&data)) {
    EXPECT_LE(data.data().size(), 1024u);
    ASSERT_NE(data.channel(), ::plugin::StdioData::INVALID);
    (data.channel() == ::plugin::StdioData::STDOUT ? out : err) += data.data();
  }
  EXPECT_EQ(out, wantOut);
  EXPECT_EQ(err, wantErr);
  // The loop stopped on the amount of data, not on the end of the stream, so the call is still
  // open and has to be cancelled.
  ctx.TryCancel();
  // Forwarded, not written to the real streams; log records still are.
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_EQ(p->stdoutText(), p->handshake().line + "\n");
  EXPECT_EQ(p->stderrText().find("probe-stderr"), std::string::npos);
  EXPECT_TRUE(hasRecord(p->stderrText(), "debug", "plugin shutting down"));
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST(ShutdownTest, ExitsZeroAndRemovesTheSocket) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  const std::string socket = p->handshake().address;
  ASSERT_TRUE(std::filesystem::exists(socket));
  // What the CLI keeps open during a session.
  auto channel = p->channel();
  // Declared before the two streams and so destroyed after them; a client context must outlive the
  // call that uses it.
  grpc::ClientContext stdioCtx, brokerCtx;
  google::protobuf::Empty empty;
  auto stdio = ::plugin::GRPCStdio::NewStub(channel)->StreamStdio(&stdioCtx, empty);
  auto broker = ::plugin::GRPCBroker::NewStub(channel)->StartStream(&brokerCtx);
  ASSERT_TRUE(healthCheck(channel, "plugin").ok());

  auto start = std::chrono::steady_clock::now();
  grpc::Status s = p->shutdown();
  // UNAVAILABLE is accepted as well, because the server may close the connection before its reply
  // to the shutdown call gets through.
  EXPECT_TRUE(s.ok() || s.error_code() == grpc::StatusCode::UNAVAILABLE) << s.error_message();
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the CLI kills after 2 s";
  EXPECT_FALSE(std::filesystem::exists(socket));
  stdioCtx.TryCancel();
  brokerCtx.TryCancel();
}

// Waits until `path` exists; false after `timeout`.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The file is looked for before the clock is read, so one that already exists gives true even
  // with a timeout of zero.
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ShutdownTest, DoesNotWaitForACallStuckInFlight) {
  const std::string entered =
      ::testing::TempDir() + "zelk-call-entered-" + std::to_string(getpid());
  // A marker left by an earlier run with the same process id would make the wait below end before
  // the call has reached its handler.
  std::filesystem::remove(entered);
  LaunchOptions options;
  options.binary = testHostBinary();
  options.env["ZELK_TEST_HOST_CALL_ENTERED"] = entered;
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  const std::string socket = p->handshake().address;
  auto channel = p->channel();
  ASSERT_TRUE(healthCheck(channel, "plugin").ok());
  grpc::Status stuck;
  // The call blocks, so it gets a thread of its own. Its 30 s deadline is longer than the 10 s
  // wait for the marker and the 5 s wait for the exit together, so it is the shutdown that ends it
  // and not its own timeout.
  std::thread caller([&] {
    auto stub = tfplugin6::Provider::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    tfplugin6::GetProviderSchema::Request req;
    tfplugin6::GetProviderSchema::Response resp;
    stuck = stub->GetProviderSchema(&ctx, req, &resp);
  });
  if (!waitForFile(entered, 10s)) {
    p->shutdown();
    // FAIL returns from the test, and destroying a thread that was not joined would terminate the
    // whole test program.
    caller.join();
    FAIL() << "the call never reached its handler";
  }
  std::filesystem::remove(entered);
  auto start = std::chrono::steady_clock::now();
  p->shutdown();
  EXPECT_EQ(p->waitExit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(std::filesystem::exists(socket));
  caller.join();
  // Read after the join, which is what makes the thread's write to `stuck` visible here. The
  // abandoned call must come back as an error.
  EXPECT_FALSE(stuck.ok());
}

TEST(SignalTest, SigintIsIgnoredWhileServing) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  ASSERT_EQ(kill(p->pid(), SIGINT), 0);
  // Sent a second time because a handler that falls back to the default action after its first use
  // would survive one SIGINT but not two.
  ASSERT_EQ(kill(p->pid(), SIGINT), 0);
  // nullopt means the process was still running after 300 ms. The health check that follows shows
  // it is also still serving.
  EXPECT_EQ(p->waitExit(300ms), std::nullopt) << "died of SIGINT";
  EXPECT_TRUE(healthCheck(p->channel(), "plugin").ok());
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
}

TEST(SignalTest, TerminationSignalsStillEndTheProcessButRemoveTheSocket) {
  for (int sig : {SIGTERM, SIGHUP}) {
    auto p = launchServing();
    ASSERT_TRUE(p);
    const std::string socket = p->handshake().address;
    ASSERT_TRUE(std::filesystem::exists(socket));
    ASSERT_EQ(kill(p->pid(), sig), 0);
    // The shell's convention for a process ended by a signal: 128 + 15 = 143 for SIGTERM and 128 +
    // 1 = 129 for SIGHUP.
    EXPECT_EQ(p->waitExit(5s), 128 + sig);
    EXPECT_FALSE(std::filesystem::exists(socket)) << strsignal(sig);
  }
}

TEST(StdinTest, NeverReadsStdin) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  ASSERT_TRUE(healthCheck(p->channel(), "plugin").ok());
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
  int fd = p->stdinProbeFd();
  // Without O_NONBLOCK a stdin that had been emptied could block the read. This way the read
  // returns -1, which becomes an empty string below and fails the comparison with the marker.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), testing::kStdinMarker);
}

TEST(ServeErrorTest, EntryWritesOneTimestampedLineAndExitsOne) {
  LaunchOptions options;
  options.binary = testHostBinary();
  options.env["ZELK_TEST_HOST_ADDRESS"] = "not-an-address";
  auto p = launch(options);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->waitExit(10s), 1);
  EXPECT_EQ(p->stdoutText(), "");
  // regex_match must cover the entire stderr text, so a second line or a log record would fail it
  // as well.
  EXPECT_TRUE(std::regex_match(
      p->stderrText(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} invalid provider address )"
                                  R"("not-an-address": expected host/namespace/type\n)")))
      << p->stderrText();
}

// ---------------------------------------------------------------------------
// The socket

TEST(SocketTest, DirectoryFromPluginVariableThenTmpdirThenTmp) {
  std::string pluginDir = "/tmp/zelk-sockdir-" + std::to_string(getpid());
  std::filesystem::create_directories(pluginDir);
  struct Case {
    // A value of nullopt removes the variable from the child's environment, which differs from
    // setting it to "".
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> wantDir;  // nullopt: the harness's TMPDIR
  } cases[] = {
      {{{"PLUGIN_UNIX_SOCKET_DIR", pluginDir}}, pluginDir},
      {{}, std::nullopt},
      {{{"PLUGIN_UNIX_SOCKET_DIR", ""}}, std::nullopt},
      {{{"TMPDIR", std::nullopt}}, "/tmp"},
      {{{"TMPDIR", ""}}, "/tmp"},
  };
  // The cases fix the order of choice and show that an empty value is treated like an unset one,
  // for both variables: an empty PLUGIN_UNIX_SOCKET_DIR falls through to TMPDIR, and an empty
  // TMPDIR to /tmp.
  for (const auto& c : cases) {
    LaunchOptions options;
    options.env = c.env;
    auto p = launchServing(options);
    ASSERT_TRUE(p);
    std::string want = c.wantDir.value_or(p->tempDir());
    EXPECT_EQ(std::filesystem::path(p->handshake().address).parent_path(), want);
    EXPECT_TRUE(p->shutdown().ok());
    EXPECT_EQ(p->waitExit(5s), 0);
    EXPECT_FALSE(std::filesystem::exists(p->handshake().address));
  }
  std::filesystem::remove_all(pluginDir);
}

// How PLUGIN_UNIX_SOCKET_GROUP names the group.
enum class GroupNaming { ByName, ByNumber, NumberWithoutEntry };

struct GroupCase {
  const char* name;
  GroupNaming naming;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

// Groups the socket may be given to: any for root (daemon, 1, and a number
// without a group entry); for anyone else its own supplementary groups other
// than its effective one.
std::vector<gid_t> usableGroups() {
  if (geteuid() == 0) return {1, 54321};
  // With a size of 0 getgroups returns the number of groups and stores nothing; the second call
  // then fills a vector of that size.
  const int n = getgroups(0, nullptr);
  if (n <= 0) return {};
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (getgroups(n, groups.data()) != n) return {};
  // A new socket normally gets the effective group anyway, so finding that group on it would not
  // show that the variable had any effect.
  std::erase(groups, getegid());
  return groups;
}

// The name /etc/group gives `gid` (read here as a plain file, as the host
// reads it), or nullopt.
std::optional<std::string> groupName(gid_t gid) {
  std::ifstream file("/etc/group");
  for (std::string line; std::getline(file, line);) {
    // An entry reads name:password:gid:members. In "daemon:x:1:" the colons are at 6, 8 and 10, so
    // the gid is the one character from 9 on. If the third colon is missing, the huge count is cut
    // off at the end of the line.
    const std::size_t nameEnd = line.find(':');
    const std::size_t gidStart = line.find(':', nameEnd == std::string::npos ? 0 : nameEnd + 1);
    if (nameEnd == std::string::npos || gidStart == std::string::npos) continue;
    const std::size_t gidEnd = line.find(':', gidStart + 1);
    if (line.substr(gidStart + 1, gidEnd - gidStart - 1) == std::to_string(gid)) {
      return line.substr(0, nameEnd);
    }
  }
  return std::nullopt;
}

// The variable's value and the group it names; nullopt when no usable group
// can be named this way.
std::optional<std::pair<std::string, gid_t>> socketGroup(GroupNaming naming) {
  for (const gid_t gid : usableGroups()) {
    const std::optional<std::string> name = groupName(gid);
    // A `break` leaves the switch and lets the loop try the next group. By number the first usable
    // group always serves; the other two namings need a group with, or without, an entry. For
    // root, NumberWithoutEntry passes over 1 if it has a name and takes 54321 if that has none.
    switch (naming) {
      case GroupNaming::ByName:
        if (name) return std::pair{*name, gid};
        break;
      case GroupNaming::ByNumber:
        return std::pair{std::to_string(gid), gid};
      case GroupNaming::NumberWithoutEntry:
        if (!name) return std::pair{std::to_string(gid), gid};
        break;
    }
  }
  return std::nullopt;
}

class SocketGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(SocketGroupTest, GroupAndMode0660) {
  const auto group = socketGroup(GetParam().naming);
  if (!group) GTEST_SKIP() << "no group of ours, other than the effective one, named this way";
  LaunchOptions options;
  options.env["PLUGIN_UNIX_SOCKET_GROUP"] = group->first;
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  struct stat st;
  ASSERT_EQ(stat(p->handshake().address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_gid, group->second);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be 0660
  // with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(healthCheck(p->channel(), "plugin").ok());
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Socket, SocketGroupTest,
                         ::testing::Values(GroupCase{"by_name", GroupNaming::ByName},
                                           GroupCase{"by_number", GroupNaming::ByNumber},
                                           GroupCase{"number_without_entry",
                                                     GroupNaming::NumberWithoutEntry}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ListenerFailureCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  // Looked for inside the record's "error" field, so it need not be the complete text.
  std::string errorPart;
};
void PrintTo(const ListenerFailureCase& c, std::ostream* os) { *os << c.name; }

class ListenerFailureTest : public ::testing::TestWithParam<ListenerFailureCase> {};

TEST_P(ListenerFailureTest, LoggedAndEndsWithoutHandshakeOrError) {
  LaunchOptions options;
  options.env = GetParam().env;
  auto p = launch(options);
  ASSERT_TRUE(p);
  // A listener that cannot be set up ends the process with 0, unlike a refused cookie or an
  // invalid provider address, which end it with 1. The failure shows in the log record and in the
  // absence of a handshake line.
  EXPECT_EQ(p->waitExit(10s), 0);
  EXPECT_EQ(p->stdoutText(), "");
  EXPECT_TRUE(hasRecord(p->stderrText(), "error", "plugin init error", GetParam().errorPart))
      << p->stderrText();
}

// In path_over_107_bytes the directory alone has 5 + 100 = 105 bytes. The slash, "plugin" and at
// least one digit bring the path to 113, over the 107 that a Unix socket address can hold besides
// its terminator.
INSTANTIATE_TEST_SUITE_P(
    Socket, ListenerFailureTest,
    ::testing::Values(ListenerFailureCase{"missing_directory",
                                          {{"PLUGIN_UNIX_SOCKET_DIR", "/nonexistent/zelk"}},
                                          "bind: No such file or directory"},
                      ListenerFailureCase{
                          "path_over_107_bytes",
                          {{"PLUGIN_UNIX_SOCKET_DIR", "/tmp/" + std::string(100, 'd')}},
                          "107-byte limit"},
                      ListenerFailureCase{"directory_is_a_file",
                                          {{"PLUGIN_UNIX_SOCKET_DIR", "/dev/null"}},
                                          R"(socket directory "/dev/null" is not a directory)"},
                      ListenerFailureCase{"unknown_group",
                                          {{"PLUGIN_UNIX_SOCKET_GROUP", "zelk-no-such-group"}},
                                          "failed to find group ID"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Log records

TEST(LogRecordTest, RecordsGoToTheOriginalStderrAndFollowTheLevel) {
  auto p = launchServing();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
  auto all = records(p->stderrText());
  // An empty list would let the loop below pass without having checked anything.
  ASSERT_FALSE(all.empty());
  for (const auto& r : all) {
    EXPECT_TRUE(r["@level"].is_string() && r["@message"].is_string() && r["@timestamp"].is_string())
        << r.dump();
    EXPECT_EQ(r.value("@module", ""), "sdk");
  }
  EXPECT_TRUE(hasRecord(p->stderrText(), "debug", "plugin address"));

  LaunchOptions quiet;
  quiet.env["TF_LOG_SDK"] = "off";
  auto q = launchServing(quiet);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->shutdown().ok());
  EXPECT_EQ(q->waitExit(5s), 0);
  // An exact comparison with "": with the level off, not even the records about start and shutdown
  // may appear.
  EXPECT_EQ(q->stderrText(), "");
}

// A record held back while serving and written after serve() returned goes
// to the original stderr, not to a file that took a descriptor number the
// host let go of.
TEST(LogRecordTest, ALateRecordStillGoesToTheOriginalStderr) {
  const std::string file = ::testing::TempDir() + "zelk-late-record-" + std::to_string(getpid());
  std::filesystem::remove(file);
  // A leftover .held file would end the wait below too early, and leftover content in the other
  // file would be taken for a stray record.
  std::filesystem::remove(file + ".held");
  LaunchOptions options;
  options.binary = testHostBinary();
  options.env["ZELK_TEST_HOST_LATE_RECORD"] = file;
  auto p = launchServing(options);
  ASSERT_TRUE(p);
  // The test host creates this file once it holds the record back. Shutting down before that could
  // end serving with no record held, and the case would not be exercised.
  ASSERT_TRUE(waitForFile(file + ".held", 20s)) << p->stderrText();
  EXPECT_TRUE(p->shutdown().ok());
  EXPECT_EQ(p->waitExit(5s), 0);
  std::ifstream in(file);
  // A file that does not exist also reads as empty, so the test does not depend on whether the
  // host created it. The extra parentheses around the first iterator keep the line from being
  // parsed as a function declaration.
  const std::string stray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stray, "");
  EXPECT_TRUE(hasRecord(p->stderrText(), "warn", "late record")) << p->stderrText();
  std::filesystem::remove(file);
  std::filesystem::remove(file + ".held");
}

}  // namespace
}  // namespace zelk::plugin
