#include "internal/plugin/known_tls_objects.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace zelk::plugin {
namespace {

struct Known {
  std::string pem;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  bool plain = false;
};

std::mutex& knownMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Known>& known() {
  static auto* v = new std::vector<Known>;
  return *v;
}

// The entry whose text is the whole unread rest of `bio`, of the kind asked
// for; the text is then read off the BIO.
const Known* take(BIO* bio, bool wantKey, bool wantPlain) {
  if (bio == nullptr || BIO_method_type(bio) != BIO_TYPE_MEM) return nullptr;
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return nullptr;
  for (const Known& entry : known()) {
    if ((entry.key != nullptr) != wantKey || (wantPlain && !entry.plain) ||
        entry.pem.size() != static_cast<size_t>(length) ||
        std::memcmp(entry.pem.data(), data, entry.pem.size()) != 0) {
      continue;
    }
    char sink[512];
    for (long left = length; left > 0;) {
      const int n = BIO_read(bio, sink, static_cast<int>(std::min<long>(left, sizeof sink)));
      if (n <= 0) break;
      left -= n;
    }
    OPENSSL_cleanse(sink, sizeof sink);
    return &entry;
  }
  return nullptr;
}

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace

void rememberCertificate(const std::string& pem, X509* cert, bool plain) {
  if (cert == nullptr || X509_up_ref(cert) != 1) return;
  std::lock_guard lock(knownMutex());
  known().push_back({pem, cert, nullptr, plain});
}

void rememberPrivateKey(const std::string& pem, EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return;
  std::lock_guard lock(knownMutex());
  known().push_back({pem, nullptr, key});
}

void forgetKnownTlsObjects() {
  std::lock_guard lock(knownMutex());
  for (Known& entry : known()) {
    wipe(entry.pem);
    X509_free(entry.cert);
    EVP_PKEY_free(entry.key);
  }
  known().clear();
}

X509* takeKnownCertificate(BIO* bio, bool aux) {
  std::lock_guard lock(knownMutex());
  const Known* entry = take(bio, false, !aux);
  if (entry == nullptr || X509_up_ref(entry->cert) != 1) return nullptr;
  return entry->cert;
}

EVP_PKEY* takeKnownPrivateKey(BIO* bio) {
  std::lock_guard lock(knownMutex());
  const Known* entry = take(bio, true, false);
  if (entry == nullptr || EVP_PKEY_up_ref(entry->key) != 1) return nullptr;
  return entry->key;
}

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
