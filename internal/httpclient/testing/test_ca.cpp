/*
 * Makes a certificate authority and one server certificate signed by it, and writes them as PEM
 * files into a new temporary directory. The three-argument constructor does all the work, and the
 * others delegate to it. It goes from directory to keys, CA certificate, server certificate and
 * files; a failure that it reports sets error_ and skips the remaining steps. The CA's private key
 * stays in memory and is gone when the constructor returns, so no further certificates can be
 * issued later.
 */
#include "internal/httpclient/testing/test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace zelk::httpclient::testing {
namespace {

// One overload per OpenSSL type, so both smart pointers share this deleter and early returns in
// the constructor free what was made.
struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

bool isIpLiteral(const std::string& name) {
  // 16 bytes hold the larger of the two results, an IPv6 address.
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". False means it could
// not be parsed, for example because of a malformed address.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" from the subject's public key,
  // "keyid" from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) {
    return false;
  }
  X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
  return true;
}

// The result has no issuer, extensions or signature yet; the caller adds them in that order.
CertPtr makeCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  CertPtr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until seven days ahead, so a slightly slow clock does not see it as not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    return false;
  }
  bool ok = cert != nullptr
                ? PEM_write_X509(file, cert) == 1
                : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  return ok;
}

}  // namespace

TestCa::TestCa() : TestCa({"localhost", "127.0.0.1", "127.0.0.2", "::1"}) {}

TestCa::TestCa(const std::vector<std::string>& names) : TestCa(names, Naming::kSubjectAltName) {}

TestCa::TestCa(const std::vector<std::string>& names, Naming naming, ServerKey serverKeyType) {
  // mkdtemp replaces the X's in place, hence a writable array. directory_ is set only on success,
  // so the destructor never removes a directory that was not made here.
  char pattern[] = "/tmp/zelk-test-ca-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "cannot make a temporary directory";
    return;
  }
  directory_ = pattern;
  caFile_ = directory_ + "/ca.pem";
  serverCertFile_ = directory_ + "/server.pem";
  serverKeyFile_ = directory_ + "/server-key.pem";

  KeyPtr caKey(EVP_EC_gen("P-256"));
  const bool rsa = serverKeyType == ServerKey::kRsa2048;
  KeyPtr serverKey(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    error_ = "cannot generate keys";
    return;
  }
  // A name of its own: two test CAs in one trust store must not be taken
  // for each other.
  CertPtr ca =
      makeCert(caKey.get(), "zelk test CA " + directory_.substr(directory_.rfind('-') + 1), 1);
  // The issuer is the certificate's own subject: the CA is self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be there before the server certificate is built, whose authority key identifier is copied
  // from it.
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing comes after all of them.
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    error_ = "cannot sign the CA certificate";
    return;
  }

  // Serial 2, because one issuer must not use a serial twice and the CA itself has 1.
  CertPtr server = makeCert(serverKey.get(), names.empty() ? "server" : names.front(), 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string altNames;
  for (const auto& name : names) {
    altNames +=
        (altNames.empty() ? "" : ",") + std::string(isIpLiteral(name) ? "IP:" : "DNS:") + name;
  }
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  // With RSA key exchange the client encrypts a secret to this key, which needs keyEncipherment;
  // an ECDSA key only signs.
  addExtension(server.get(), ca.get(), NID_key_usage,
               rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // An empty list makes the next step leave the extension out.
  if (naming == Naming::kCommonNameOnly) {
    altNames.clear();
  }
  if (!altNames.empty() && !addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames)) {
    error_ = "bad subject alternative names: " + altNames;
    return;
  }
  if (X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    error_ = "cannot sign the server certificate";
    return;
  }
  caDirectory_ = directory_ + "/certs";
  std::filesystem::create_directory(caDirectory_);
  // OpenSSL finds a CA in a directory by the hash of its subject, in eight hex digits, with ".0"
  // for the first of that hash: 0x1a2b3c gives "/001a2b3c.0".
  char hashName[32];
  std::snprintf(hashName, sizeof hashName, "/%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(ca.get()), nullptr, nullptr, nullptr));
  if (!writePem(caFile_, ca.get(), nullptr) || !writePem(serverCertFile_, server.get(), nullptr) ||
      !writePem(serverKeyFile_, nullptr, serverKey.get()) ||
      !writePem(caDirectory_ + hashName, ca.get(), nullptr)) {
    error_ = "cannot write the PEM files";
  }
}

TestCa::~TestCa() {
  if (!directory_.empty()) {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace zelk::httpclient::testing
