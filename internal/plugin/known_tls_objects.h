// Certificates and keys this process already holds as OpenSSL objects, by
// the PEM text it hands to gRPC.
//
// gRPC's TLS set-up takes only PEM text and parses it again; with OpenSSL 3
// every parse of a key or certificate sets up a chain of decoders, which
// costs more than the rest of starting the server. In the static build the
// linker routes gRPC's PEM reads (pem_read_wrap.cpp) through
// takeKnownCertificate() and takeKnownPrivateKey(), which answer text
// remembered here with the object already held: the same object the parse
// would have made.
//
// Entries are meant to live from just before the gRPC server is built until
// just after; forgetKnownTlsObjects() drops them and wipes their text.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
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

// When the unread rest of the memory BIO `bio` is exactly a remembered text
// of that kind, reads it off the BIO and returns a new reference to the
// object (the caller frees it); else nullptr with `bio` untouched.
// takeKnownCertificate answers the reads of both kinds (`aux`), the other
// only texts remembered as `plain`.
X509* takeKnownCertificate(BIO* bio, bool aux = true);
EVP_PKEY* takeKnownPrivateKey(BIO* bio);

// Parses the certificates in `pem` as gRPC reads trust anchors (PEM
// "CERTIFICATE" or "TRUSTED CERTIFICATE" blocks until none follows).
// Returns how many parsed; when the first read takes in the whole of `pem`
// (one block, nothing after it), `single` receives that certificate, to be
// freed by the caller.
int readPemCertificates(const std::string& pem, X509** single);

}  // namespace zelk::plugin
