/*
 * Re-encodes one DER certificate as PEM by parsing it into an OpenSSL X509 and writing that to a
 * memory BIO; input that does not parse gives an empty string.
 */
#include "internal/plugin/testing/test_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zelk::plugin {

std::string derToPem(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return "";
  }
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so it is copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    if (len > 0) out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  X509_free(cert);
  return out;
}

}  // namespace zelk::plugin
