// A certificate authority made at test time (OpenSSL), for TLS tests.
//
//   TestCa ca;
//   ASSERT_TRUE(ca.ok()) << ca.error();
//   TestServer server(handler, {.certFile = ca.serverCertFile(),
//                               .keyFile = ca.serverKeyFile()});
//   setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
//
// Files live in a fresh temporary directory, removed by the destructor.
#pragma once

#include <string>
#include <vector>

namespace zelk::httpclient::testing {

class TestCa {
 public:
  // Issues one server certificate for `names` (DNS names or IP literals);
  // by default localhost, 127.0.0.1, 127.0.0.2 and ::1.
  TestCa();
  explicit TestCa(const std::vector<std::string>& names);
  // kCommonNameOnly: the certificate names only names.front(), in its
  // Common Name, with no subjectAltName extension (as certificates once did).
  enum class Naming { kSubjectAltName, kCommonNameOnly };
  // kRsa2048: an RSA server key, for cipher suites with RSA key exchange
  // (which old TLS versions need); ECDSA P-256 otherwise.
  enum class ServerKey { kEcdsaP256, kRsa2048 };
  TestCa(const std::vector<std::string>& names, Naming naming,
         ServerKey serverKey = ServerKey::kEcdsaP256);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& directory() const { return directory_; }
  const std::string& caFile() const { return caFile_; }  // the CA certificate (PEM)
  // A directory holding the CA under its OpenSSL hash name, for SSL_CERT_DIR.
  const std::string& caDirectory() const { return caDirectory_; }
  const std::string& serverCertFile() const { return serverCertFile_; }
  const std::string& serverKeyFile() const { return serverKeyFile_; }

 private:
  std::string directory_;
  std::string caFile_;
  std::string caDirectory_;
  std::string serverCertFile_;
  std::string serverKeyFile_;
  std::string error_;
};

}  // namespace zelk::httpclient::testing
