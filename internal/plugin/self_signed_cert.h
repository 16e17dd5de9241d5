// Fresh self-signed certificates for the mutual-TLS connection between the
// plugin and its client: the server's own per launch, and (in tests) one of
// the client's profile.
#pragma once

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

// The profile Terraform's plugin client uses for its own certificate:
// P-521, SHA-512, CN=localhost, O=HashiCorp.
inline CertificateProfile clientCertificateProfile() {
  return {CertificateProfile::Curve::P521, "localhost", "HashiCorp"};
}

struct Certificate {
  std::string certPem;
  std::string keyPem;  // PKCS#8
  std::string certDer;
};

// Makes a key and a self-signed certificate: SAN DNS:localhost, a random
// positive 128-bit serial, CA with keyCertSign (the certificate is its own
// trust anchor), extended key usage serverAuth and clientAuth, valid from 30
// seconds ago for 30 years. Returns an error text, empty on success.
std::string makeSelfSignedCertificate(const CertificateProfile& profile, Certificate& out);

// Number of PEM certificates in `pem` that parse; an error when none do.
base::Result<int> countPemCertificates(const std::string& pem);

// PEM armour for one DER certificate.
std::string derToPem(const std::string& der);

}  // namespace zelk::plugin
