// Linked with -Wl,--wrap= for each function below
// (static build only): every call of those in the executable, gRPC's
// included, comes here first. See known_tls_objects.h.
#include <openssl/pem.h>

#include "internal/plugin/known_tls_objects.h"

extern "C" {

X509* __real_PEM_read_bio_X509(BIO* bio, X509** x, pem_password_cb* cb, void* u);
X509* __real_PEM_read_bio_X509_AUX(BIO* bio, X509** x, pem_password_cb* cb, void* u);
EVP_PKEY* __real_PEM_read_bio_PrivateKey(BIO* bio, EVP_PKEY** x, pem_password_cb* cb, void* u);

X509* __wrap_PEM_read_bio_X509(BIO* bio, X509** x, pem_password_cb* cb, void* u) {
  if (x == nullptr) {
    if (X509* cert = zelk::plugin::takeKnownCertificate(bio, false)) return cert;
  }
  return __real_PEM_read_bio_X509(bio, x, cb, u);
}

X509* __wrap_PEM_read_bio_X509_AUX(BIO* bio, X509** x, pem_password_cb* cb, void* u) {
  if (x == nullptr) {
    if (X509* cert = zelk::plugin::takeKnownCertificate(bio)) return cert;
  }
  return __real_PEM_read_bio_X509_AUX(bio, x, cb, u);
}

EVP_PKEY* __wrap_PEM_read_bio_PrivateKey(BIO* bio, EVP_PKEY** x, pem_password_cb* cb, void* u) {
  if (x == nullptr) {
    if (EVP_PKEY* key = zelk::plugin::takeKnownPrivateKey(bio)) return key;
  }
  return __real_PEM_read_bio_PrivateKey(bio, x, cb, u);
}

}  // extern "C"
