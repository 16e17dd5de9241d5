// Self-signed certificates for tests of the server's TLS: each its own
// trust anchor, SAN DNS:localhost, usable by a server and a client.
#pragma once

#include <string>

namespace zelk::rpc::testing {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

enum class TestCurve { kP256, kP521 };  // signed with SHA-256 / SHA-512

// Fails the process (abort) when OpenSSL cannot make one: nothing to test
// without it.
TestCertificate makeTestCertificate(TestCurve curve);

}  // namespace zelk::rpc::testing
