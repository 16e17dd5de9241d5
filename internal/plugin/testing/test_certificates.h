// Certificates as Terraform's plugin client makes them, for tests and
// benchmarks.
#pragma once

#include <string>

#include "internal/plugin/self_signed_cert.h"

namespace zelk::plugin {

// The profile Terraform's plugin client uses for its own certificate:
// P-521, SHA-512, CN=localhost, O=HashiCorp.
inline CertificateProfile clientCertificateProfile() {
  return {CertificateProfile::Curve::P521, "localhost", "HashiCorp"};
}

// PEM armour for one DER certificate, written by OpenSSL; empty when
// OpenSSL reads no certificate from `der`.
std::string derToPem(const std::string& der);

}  // namespace zelk::plugin
