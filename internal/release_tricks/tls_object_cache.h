// The PEM reads gRPC makes of texts the process remembered
// (internal/plugin/known_tls_objects.h), answered with the objects it holds.
//
// gRPC 1.51's TLS set-up takes only PEM text; with OpenSSL 3 every parse of
// a key or certificate sets up a chain of decoders, which costs more than
// the rest of starting the server. The static provider links gRPC's reads
// through pem_read_wrap.cpp to takeKnownCertificate() and
// takeKnownPrivateKey(). This file's definitions of rememberCertificate(),
// rememberPrivateKey() and forgetKnownTlsObjects() replace the plugin's
// do-nothing ones; forgetting logs (trace, module "sdk") how many reads were
// answered and how many remembered objects no read asked for.
//
// Measured 2026-12-17 against the same link without it: exec -> handshake
// 18.4 M instructions against 27.4 M (bench/callgrind_counts.py launch);
// bench/compare, with 1.8 other cores busy: CPU to the handshake line 1.05x
// [0.86-1.63] and RSS 1.03x [1.03-1.04] without it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/plugin/known_tls_objects.h"

namespace zelk::plugin {

// When the unread rest of the memory BIO `bio` is exactly a remembered text
// of that kind, reads it off the BIO and returns a new reference to the
// object (the caller frees it); else nullptr with `bio` untouched.
// takeKnownCertificate answers the reads of both kinds (`aux`), the other
// only texts remembered as `plain`.
X509* takeKnownCertificate(BIO* bio, bool aux = true);
EVP_PKEY* takeKnownPrivateKey(BIO* bio);

// The record forgetKnownTlsObjects() writes: its message and field names.
inline constexpr const char* kTlsObjectsRecord = "TLS objects answered from memory";
inline constexpr const char* kAnsweredReadsField = "answered_reads";
inline constexpr const char* kUnreadObjectsField = "unread_objects";

}  // namespace zelk::plugin
