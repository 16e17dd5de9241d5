// Fresh self-signed certificates for the mutual-TLS connection between the
// plugin and its client: the server's own per launch, and (in tests, see
// testing/test_certificates.h) one of the client's profile.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "internal/base/result.h"

namespace zelk::plugin {

struct CertificateProfile {
  enum class Curve { P256, P521 };  // signed with SHA-256 / SHA-512
  Curve curve = Curve::P256;
  std::string commonName = "localhost";
  std::string organization;  // omitted when empty
};

// The server's: P-256, SHA-256, CN=localhost.
inline CertificateProfile serverCertificateProfile() { return {}; }

struct Certificate {
  std::string certPem;
  std::string keyPem;  // PKCS#8
  std::string certDer;
  std::shared_ptr<EVP_PKEY> key;  // the key keyPem holds
};

// Makes a key and a self-signed certificate: SAN DNS:localhost, a random
// positive 128-bit serial, CA with keyCertSign (the certificate is its own
// trust anchor), extended key usage serverAuth and clientAuth, valid from 30
// seconds ago for 30 years.
base::Result<Certificate> makeSelfSignedCertificate(const CertificateProfile& profile);

}  // namespace zelk::plugin
