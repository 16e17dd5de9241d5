/*
 * Supplies the do-nothing defaults for remembering TLS objects, and parses PEM certificates while
 * noting whether one block was the entire text.
 */
#include "internal/plugin/known_tls_objects.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <utility>

namespace zelk::plugin {

// Nothing is remembered unless the release build links the cache, whose
// definitions take the place of these.
__attribute__((weak)) void rememberCertificate(const std::string&, X509*, bool) {}
__attribute__((weak)) void rememberPrivateKey(const std::string&, EVP_PKEY*) {}
__attribute__((weak)) void forgetKnownTlsObjects() {}

PemCertificates readPemCertificates(const std::string& pem) {
  PemCertificates read;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return read;
  X509Ptr first;
  bool firstIsAll = false;
  while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) {
    // Only the first certificate is kept; later ones are counted and freed.
    if (++read.count == 1) {
      first.reset(cert);
      // Nothing left to read means the first call took in the whole text.
      firstIsAll = BIO_pending(bio) == 0;
    } else {
      X509_free(cert);
    }
  }
  // The read that ends the loop leaves an error in OpenSSL's queue, where a later call could take
  // it for its own.
  ERR_clear_error();
  BIO_free(bio);
  if (read.count == 1 && firstIsAll) read.single = std::move(first);
  return read;
}

}  // namespace zelk::plugin
