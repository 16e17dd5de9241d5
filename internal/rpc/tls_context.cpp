/*
 * Sets up OpenSSL for a server that demands client certificates, and makes its sessions.
 * TlsContext::create() puts the protocol limits, our certificate and key, and the trusted client
 * certificates into one SSL_CTX, and returns an error at the first of the PEM inputs it cannot
 * use. newSession() then ties an SSL to a connected socket through a custom BIO, which turns the
 * results of readSome() and writeSome() into OpenSSL's retry flags. Freeing a session does not
 * close the socket; that stays with the caller.
 */
#include "internal/rpc/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>

#include "internal/rpc/socket.h"

namespace zelk::rpc {

namespace {

// A BIO on our own socket calls (socket.h): no SIGPIPE when the client has
// gone, and the same code on every platform.
int socketBioWrite(BIO* bio, const char* data, int size) noexcept {
  // A retry flag left from an earlier call would make a hard failure look like a full socket.
  BIO_clear_retry_flags(bio);
  const long n =
      writeSome(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size));
  if (n == kWouldBlock) BIO_set_retry_write(bio);
  return n > 0 ? static_cast<int>(n) : -1;
}

int socketBioRead(BIO* bio, char* buffer, int size) noexcept {
  BIO_clear_retry_flags(bio);
  const long n =
      readSome(static_cast<int>(BIO_get_fd(bio, nullptr)), buffer, static_cast<std::size_t>(size));
  if (n == kWouldBlock) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // Zero passes through as end of stream, while kFailed (-2) becomes -1 with no retry flag set,
  // which OpenSSL takes as a real error.
  return n == kFailed ? -1 : static_cast<int>(n);
}

long socketBioControl(BIO* bio, int command, long number, void* pointer) noexcept {
  switch (command) {
    case BIO_C_SET_FD:
      // BIO_set_fd passes the descriptor by pointer and the close flag in `number`. The descriptor
      // is kept in the data pointer itself, so there is nothing to free.
      BIO_set_data(
          bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(pointer))));
      BIO_set_init(bio, 1);
      (void)number;
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
      if (pointer != nullptr) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, but OpenSSL flushes during the handshake and takes a result of 0
      // as failure.
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* socketBioMethod() {
  // Made once, on first use, and shared by the sessions after that; a failed attempt is kept too,
  // as null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelk socket");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, socketBioWrite);
    BIO_meth_set_read(made, socketBioRead);
    BIO_meth_set_ctrl(made, socketBioControl);
    return made;
  }();
  return method;
}

std::string openSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  // Entries left in the thread's error queue could make SSL_get_error misjudge a later, unrelated
  // call.
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads `text` in place, so the string must outlive it.
BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// "h2" if the client offers it; a client that offers ALPN without it is
// refused, one that offers none gets none.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned int inLength, void*) noexcept {
  // The offer is a run of names, each after its length byte. For http/1.1 then h2 (12 bytes), `at`
  // goes from 0 to 9, where the length is 2 and 9 + 1 + 2 = 12 still fits.
  for (unsigned int at = 0; at < inLength;) {
    const unsigned int length = in[at];
    if (at + 1 + length > inLength) break;
    if (length == 2 && std::memcmp(in + at + 1, "h2", 2) == 0) {
      *out = in + at + 1;
      *outLength = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Trusts every certificate in `pem` and names them to the client as the
// authorities we accept; the count trusted.
int trustClientCertificates(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio = memoryBio(pem);
  if (!bio) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++count;
      if (names != nullptr) {
        if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) {
          if (sk_X509_NAME_push(names, name) <= 0) X509_NAME_free(name);
        }
      }
    }
    // The store holds its own reference, so ours is dropped whether or not the certificate was
    // added.
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the PEM text
  if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
  return count;
}

}  // namespace

base::Result<std::shared_ptr<TlsContext>> TlsContext::create(const Config& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::Error{openSslError("tls: SSL_CTX_new")};
  // From here the context owns `ctx`, so each early return below frees it.
  std::shared_ptr<TlsContext> context(new TlsContext(ctx));

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 suites HTTP/2 allows (ephemeral key exchange, AEAD).
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // One client per launch: nothing to resume.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // SSL_OP_NO_TICKET alone does not stop TLS 1.3 from issuing stateful tickets; a count of zero
  // does.
  SSL_CTX_set_num_tickets(ctx, 0);
  // On a non-blocking socket SSL_write may then report part of the data as written, and a retry
  // may pass the same bytes from another address, as after an output buffer is reallocated. Idle
  // sessions give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);

  BioPtr certBio = memoryBio(config.certificatePem);
  X509* cert = certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) return base::Error{openSslError("tls: reading our certificate")};
  const int usedCert = SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  if (usedCert != 1) return base::Error{openSslError("tls: using our certificate")};

  BioPtr keyBio = memoryBio(config.privateKeyPem);
  EVP_PKEY* key =
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return base::Error{openSslError("tls: reading our private key")};
  const int usedKey = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (usedKey != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::Error{openSslError("tls: our private key does not match our certificate")};
  }

  if (trustClientCertificates(ctx, config.clientCaPem) == 0) {
    return base::Error{"tls: no client certificate to trust could be read"};
  }
  // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag fails
  // that handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return context;
}

// Sessions hold references of their own, so the SSL_CTX lives until the last of them is freed.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

SSL* TlsContext::newSession(int fd) const {
  BIO_METHOD* method = socketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    BIO_free(bio);
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);  // the session owns it
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace zelk::rpc
