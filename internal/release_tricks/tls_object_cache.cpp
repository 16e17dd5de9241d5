/*
 * Keeps a process-wide list of PEM texts, each paired with an already parsed certificate or
 * private key, and answers a matching read with that object instead of a parse. The remember
 * functions add entries that hold their own OpenSSL reference; the take functions search under the
 * same mutex and hand out one more. Forgetting wipes the texts, drops the list's references and
 * logs the read counts.
 */
#include "internal/release_tricks/tls_object_cache.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/logging/log.h"

namespace zelk::plugin {
namespace {

struct Known {
  std::string pem;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  bool plain = false;
  int reads = 0;
};

std::mutex& knownMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Allocated once and never deleted, like the mutex, so calls made during static destruction still
// find it. Hold knownMutex() for any use, including through the pointer take() returns, since a
// later push_back may move the entries.
std::vector<Known>& known() {
  static auto* v = new std::vector<Known>;
  return *v;
}

// The entry whose text is the whole unread rest of `bio`, of the kind asked
// for; the text is then read off the BIO.
Known* take(BIO* bio, bool wantKey, bool wantPlain) {
  if (bio == nullptr || BIO_method_type(bio) != BIO_TYPE_MEM) return nullptr;
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (length <= 0 || data == nullptr) return nullptr;
  for (Known& entry : known()) {
    // Sizes are compared before memcmp, so it never reads past either text. If a text was
    // remembered twice, the first entry answers and the second counts as unread.
    if ((entry.key != nullptr) != wantKey || (wantPlain && !entry.plain) ||
        entry.pem.size() != static_cast<size_t>(length) ||
        std::memcmp(entry.pem.data(), data, entry.pem.size()) != 0) {
      continue;
    }
    char sink[512];
    // A text of 1200 bytes goes in reads of 512, 512 and 176. The sink may have held private key
    // text, hence the cleanse.
    for (long left = length; left > 0;) {
      const int n = BIO_read(bio, sink, static_cast<int>(std::min<long>(left, sizeof sink)));
      if (n <= 0) break;
      left -= n;
    }
    OPENSSL_cleanse(sink, sizeof sink);
    ++entry.reads;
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
  std::int64_t answered = 0;
  std::int64_t unread = 0;
  {
    std::lock_guard lock(knownMutex());
    // A second call finds nothing and writes no record.
    if (known().empty()) return;
    for (Known& entry : known()) {
      answered += entry.reads;
      // Entries read 2, 0 and 1 times give 3 answered reads and 1 unread object.
      unread += entry.reads == 0;
      wipe(entry.pem);
      X509_free(entry.cert);
      EVP_PKEY_free(entry.key);
    }
    known().clear();
  }
  logging::write(logging::Level::Trace, "sdk", kTlsObjectsRecord,
                 {{kAnsweredReadsField, answered}, {kUnreadObjectsField, unread}});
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

}  // namespace zelk::plugin
