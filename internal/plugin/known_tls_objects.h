// Certificates and keys this process already holds as OpenSSL objects, by
// the PEM text it hands to gRPC.
//
// gRPC's TLS set-up takes only PEM text and parses it again. The static
// release build answers those parses with the objects remembered here
// (internal/release_tricks/tls_object_cache.h); everywhere else remembering
// does nothing and gRPC parses as usual.
//
// Entries are meant to live from just before the gRPC server is built until
// just after; forgetKnownTlsObjects() drops them and wipes their text.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace zelk::plugin {

// `pem` must be text that one PEM_read_bio_X509_AUX call reads in full,
// making `cert`; remembers a reference to `cert`. `plain`: PEM_read_bio_X509
// reads it the same (one "CERTIFICATE" block with nothing before it).
void rememberCertificate(const std::string& pem, X509* cert, bool plain = false);
// The same for one PEM_read_bio_PrivateKey call and `key`.
void rememberPrivateKey(const std::string& pem, EVP_PKEY* key);
void forgetKnownTlsObjects();

// Owns one reference to a certificate.
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PemCertificates {
  int count = 0;  // how many parsed
  // The certificate when the first read took in the whole text (one block,
  // nothing after it); else null.
  X509Ptr single;
};

// Parses the certificates in `pem` as gRPC reads trust anchors (PEM
// "CERTIFICATE" or "TRUSTED CERTIFICATE" blocks until none follows).
PemCertificates readPemCertificates(const std::string& pem);

}  // namespace zelk::plugin
