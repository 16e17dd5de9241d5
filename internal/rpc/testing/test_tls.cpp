/*
 * Builds a fresh EC key and a certificate signed with that same key, and returns both as PEM text.
 * Order matters: subject, issuer, public key and extensions are filled in first, because the
 * signature covers them, and only then are certificate and key written to memory BIOs. A failure
 * caught by check() aborts the process.
 */
#include "internal/rpc/testing/test_tls.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace zelk::rpc::testing {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO, which this
  // function consumes, is freed.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1);
  X509_EXTENSION_free(extension);
}

}  // namespace

TestCertificate makeTestCertificate(TestCurve curve) {
  EVP_PKEY* key = EVP_EC_gen(curve == TestCurve::kP256 ? "P-256" : "P-521");
  check(key != nullptr);
  X509* cert = X509_new();
  check(cert != nullptr);
  // Versions count from zero, so 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // CA:TRUE here and keyCertSign below let the certificate stand as its own issuer when a peer
  // verifies it.
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert, NID_ext_key_usage, "serverAuth,clientAuth");
  addExtension(cert, NID_subject_alt_name, "DNS:localhost");
  check(X509_sign(cert, key, curve == TestCurve::kP256 ? EVP_sha256() : EVP_sha512()) > 0);

  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  check(certBio != nullptr && keyBio != nullptr);
  check(PEM_write_bio_X509(certBio, cert) == 1);
  check(PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {bioText(certBio), bioText(keyBio)};
}

}  // namespace zelk::rpc::testing
