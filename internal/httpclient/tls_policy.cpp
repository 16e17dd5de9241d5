/*
 * Adds a name check to OpenSSL's chain verification. applyTlsPolicy hooks verifyLeafNames into a
 * context; OpenSSL calls it during the handshake, and it turns a leaf without subjectAltName into
 * a failure. The error code left in the store tells whether the Common Name would have matched.
 */
#include "internal/httpclient/tls_policy.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

namespace zelk::httpclient {
namespace {

// The leaf's Common Name is the name the client asked for (SNI): the one
// case where an older client would have accepted it.
bool commonNameIsHost(X509* leaf, SSL* ssl) {
  // With no server name sent, as for an IP address, the result is a plain hostname mismatch.
  const char* host = ssl == nullptr ? nullptr : SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (host == nullptr) {
    return false;
  }
  char commonName[256] = {};
  int length = X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, commonName,
                                         sizeof commonName);
  return length > 0 && strcasecmp(commonName, host) == 0;
}

int verifyLeafNames(int preverified, X509_STORE_CTX* store) noexcept {
  // Earlier failures keep their own error, and issuers (depth above 0) pass unchanged.
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) {
    return preverified;
  }
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf == nullptr || X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0) {
    return preverified;
  }
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509_STORE_CTX_set_error(store, commonNameIsHost(leaf, ssl)
                                      ? static_cast<int>(kLegacyCommonNameResult)
                                      : X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

}  // namespace

CURLcode applyTlsPolicy(CURL*, void* sslCtx, void*) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  // Passing the current mode back replaces the callback alone.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), verifyLeafNames);
  return CURLE_OK;
}

}  // namespace zelk::httpclient
