#include "internal/plugin/known_tls_objects.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace zelk::plugin {

// Nothing is remembered unless the release build links the cache, whose
// definitions take the place of these.
__attribute__((weak)) void rememberCertificate(const std::string&, X509*, bool) {}
__attribute__((weak)) void rememberPrivateKey(const std::string&, EVP_PKEY*) {}
__attribute__((weak)) void forgetKnownTlsObjects() {}

int readPemCertificates(const std::string& pem, X509** single) {
  *single = nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int count = 0;
  X509* first = nullptr;
  bool firstIsAll = false;
  while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) {
    if (++count == 1) {
      first = cert;
      firstIsAll = BIO_pending(bio) == 0;
    } else {
      X509_free(cert);
    }
  }
  ERR_clear_error();
  BIO_free(bio);
  if (count == 1 && firstIsAll) {
    *single = first;
  } else {
    X509_free(first);
  }
  return count;
}

}  // namespace zelk::plugin
