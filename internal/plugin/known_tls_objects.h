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

#include <string>

namespace zelk::plugin {

// `pem` must be text that one PEM_read_bio_X509_AUX call reads in full,
// making `cert`; remembers a reference to `cert`. `plain`: PEM_read_bio_X509
// reads it the same (one "CERTIFICATE" block with nothing before it).
void rememberCertificate(const std::string& pem, X509* cert, bool plain = false);
// The same for one PEM_read_bio_PrivateKey call and `key`.
void rememberPrivateKey(const std::string& pem, EVP_PKEY* key);
void forgetKnownTlsObjects();

// Parses the certificates in `pem` as gRPC reads trust anchors (PEM
// "CERTIFICATE" or "TRUSTED CERTIFICATE" blocks until none follows).
// Returns how many parsed; when the first read takes in the whole of `pem`
// (one block, nothing after it), `single` receives that certificate, to be
// freed by the caller.
int readPemCertificates(const std::string& pem, X509** single);

}  // namespace zelk::plugin
