// Linked with -Wl,--wrap= for each function below (static provider only):
// every call of those in the executable, gRPC's included, comes here first.
// See tls_object_cache.h. Written against gRPC 1.51.1, whose TLS set-up
// reads the server key and certificate and the trust anchors with these
// three, and OpenSSL 3.0's signatures of them.
#include <grpcpp/version_info.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>

#include "internal/release_tricks/tls_object_cache.h"

static_assert(OPENSSL_VERSION_MAJOR == 3 && OPENSSL_VERSION_MINOR == 0,
              "written for OpenSSL 3.0 (internal/release_tricks/CMakeLists.txt gates it)");
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51 &&
                  GRPC_CPP_VERSION_PATCH == 1,
              "written for gRPC 1.51.1 (internal/release_tricks/CMakeLists.txt gates it)");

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
