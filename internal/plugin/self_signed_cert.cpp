/*
 * Makes an EC key pair and a self-signed X.509 v3 certificate for it, and returns the certificate
 * as DER and PEM with the key as PEM and as an OpenSSL handle. The helpers turn content into
 * tag-length-value strings, so structures are built inside out by nesting calls, each outer length
 * being computed from finished inner bytes. makeSelfSignedCertificate runs in one pass: generate
 * the key, encode it as PKCS#8, assemble the part to be signed, sign those bytes, then wrap part
 * and signature together. An OpenSSL failure ends the pass through opensslError.
 */
#include "internal/plugin/self_signed_cert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "internal/plugin/base64.h"

namespace zelk::plugin {
namespace {

// The free function is a template argument, so the deleter holds no state and needs no pointer to
// it at run time.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

base::Error opensslError(const char* what) {
  std::string text = what;
  // Takes the oldest queued error, usually the root cause. Zero means the queue is empty, and the
  // text is then just `what`.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Drops the errors still queued, so that a later failure on this thread does not report them as
  // its own.
  ERR_clear_error();
  return base::Error{text};
}

// DER, written directly: the certificate has one fixed shape, so it is
// assembled from its parts instead of through X509 objects, whose public-key
// setter and PEM writers run OpenSSL's encoder and decoder machinery (most
// of the cost of making a certificate).
std::string derLength(size_t n) {
  std::string out;
  // Lengths up to 127 are the octet itself. Longer ones start with 0x80 plus the count of length
  // octets: 300 is 0x012C, which gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string bytes;
    // Inserting at the front puts the most significant octet first, and stopping at zero leaves no
    // leading zero octet; DER demands the shortest form.
    for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(0x80 | bytes.size()));
    out += bytes;
  }
  return out;
}

std::string der(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += derLength(content.size());
  out.append(content);
  return out;
}

// Takes a list rather than a string literal because the content may hold zero octets, at which a C
// string would end.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

constexpr unsigned char kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                        kUtf8String = 0x0C, kUtcTime = 0x17, kGeneralizedTime = 0x18,
                        kSequence = 0x30, kSet = 0x31;

std::string bitString(std::string_view content) {  // no unused bits
  // The leading octet counts the unused bits at the end and is part of the length: two content
  // octets give 03 03 00 and then the two.
  return der(kBitString, std::string(1, '\0') + std::string(content));
}

// UTCTime for 1950-2049, GeneralizedTime otherwise (as OpenSSL writes it).
std::string derTime(time_t t) {
  struct tm tm;
  // UTC, to match the Z that both formats end with.
  gmtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  char buf[32];
  // With a two-digit year, 50 to 99 mean 19xx and 00 to 49 mean 20xx, so 2050 written this way
  // would read as 1950.
  if (year >= 1950 && year <= 2049) {
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return der(kUtcTime, buf);
  }
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return der(kGeneralizedTime, buf);
}

std::string nameAttribute(std::string_view oid, std::string_view value) {
  return der(kSet, der(kSequence, der(kOid, oid) + der(kUtf8String, value)));
}

std::string extension(std::string_view oid, bool critical, std::string_view value) {
  std::string content = der(kOid, oid);
  // BOOLEAN TRUE. False is the default, and DER leaves defaults out, so a non-critical extension
  // carries no flag at all.
  if (critical) content += bytes({0x01, 0x01, 0xFF});
  content += der(kOctetString, value);
  return der(kSequence, content);
}

// PEM's body: padded base64 in lines of 64 characters.
std::string base64Lines(std::string_view data) {
  const std::string encoded = base64Encode(data, Base64Padding::Padded);
  std::string out;
  // Room for one newline per line: 130 characters make lines of 64, 64 and 2, so 133 reserved
  // bytes hold 130 plus 3.
  out.reserve(encoded.size() + encoded.size() / 64 + 1);
  for (std::size_t i = 0; i < encoded.size(); i += 64) {
    out.append(encoded, i, 64);
    out.push_back('\n');
  }
  return out;
}

// base64Lines ends its last line with a newline, so the END marker starts a line of its own
// without another one here.
std::string pem(const char* label, std::string_view derBytes) {
  return std::string("-----BEGIN ") + label + "-----\n" + base64Lines(derBytes) + "-----END " +
         label + "-----\n";
}

// OIDs (content octets).
const std::string kOidEcPublicKey = bytes({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01});
// These strings are built during static initialisation, so makeSelfSignedCertificate must not be
// called from a constructor that runs before it.
const std::string kOidP256 = bytes({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
const std::string kOidP521 = bytes({0x2B, 0x81, 0x04, 0x00, 0x23});
const std::string kOidEcdsaSha256 = bytes({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02});
const std::string kOidEcdsaSha512 = bytes({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04});
const std::string kOidOrganization = bytes({0x55, 0x04, 0x0A});
const std::string kOidCommonName = bytes({0x55, 0x04, 0x03});
const std::string kOidBasicConstraints = bytes({0x55, 0x1D, 0x13});
const std::string kOidKeyUsage = bytes({0x55, 0x1D, 0x0F});
const std::string kOidExtKeyUsage = bytes({0x55, 0x1D, 0x25});
const std::string kOidSubjectAltName = bytes({0x55, 0x1D, 0x11});
const std::string kOidSubjectKeyId = bytes({0x55, 0x1D, 0x0E});
const std::string kOidClientAuth = bytes({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02});
const std::string kOidServerAuth = bytes({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01});

}  // namespace

base::Result<Certificate> makeSelfSignedCertificate(const CertificateProfile& profile) {
  // The curve also decides the scalar width, the curve OID and the digest below; these must change
  // together.
  const bool p521 = profile.curve == CertificateProfile::Curve::P521;
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", p521 ? "P-521" : "P-256"));
  if (!key) return opensslError("generating key");

  // The key's parts: the uncompressed public point and the private scalar.
  unsigned char point[160];
  // An uncompressed point is one octet and two coordinates: 65 octets for P-256 and 1 + 2 * 66 =
  // 133 for P-521, so the buffer fits both.
  size_t pointLen = 0;
  // Must start as null: that makes OpenSSL allocate the number, which the caller then owns.
  BIGNUM* privateBn = nullptr;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &pointLen) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &privateBn) != 1) {
    return opensslError("reading key");
  }
  // BnPtr frees with BN_clear_free, which zeroes the number first.
  BnPtr privateScalar(privateBn);
  // 521 bits need 66 octets, as 65 hold only 520.
  const int fieldBytes = p521 ? 66 : 32;
  unsigned char scalar[66];
  // Pads with zeros on the left, because the encoded key has a fixed width and a small scalar
  // would otherwise come out shorter.
  if (BN_bn2binpad(privateScalar.get(), scalar, fieldBytes) != fieldBytes) {
    OPENSSL_cleanse(scalar, sizeof scalar);
    return opensslError("reading key");
  }
  const std::string publicKey(reinterpret_cast<char*>(point), pointLen);
  const std::string& curveOid = p521 ? kOidP521 : kOidP256;
  const std::string keyAlgorithm = der(kSequence, der(kOid, kOidEcPublicKey) + der(kOid, curveOid));

  // PKCS#8 PrivateKeyInfo around an RFC 5915 ECPrivateKey (curve named in the
  // algorithm, public key included).
  std::string ecPrivateKey =
      der(kSequence, bytes({kInteger, 0x01, 0x01}) +
                         der(kOctetString, std::string_view(reinterpret_cast<char*>(scalar),
                                                            static_cast<size_t>(fieldBytes))) +
                         der(0xA1, bitString(publicKey)));
  // OPENSSL_cleanse rather than memset, which a compiler may drop when the buffer is not read
  // again.
  OPENSSL_cleanse(scalar, sizeof scalar);
  std::string privateKeyInfo = der(
      kSequence, bytes({kInteger, 0x01, 0x00}) + keyAlgorithm + der(kOctetString, ecPrivateKey));
  OPENSSL_cleanse(ecPrivateKey.data(), ecPrivateKey.size());

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    OPENSSL_cleanse(privateKeyInfo.data(), privateKeyInfo.size());
    return opensslError("serial number");
  }
  // DER integers are signed, so a set top bit would mean a negative number. A first octet of 0x80
  // becomes 0x00 here and 0x01 on the next line.
  serial[0] &= 0x7F;  // positive, < 2^127
  serial[0] |= 0x01;  // and never zero (so no leading zero octet either)

  unsigned char keyId[SHA_DIGEST_LENGTH];
  // Only an identifier for the key; the signature uses SHA-256 or SHA-512.
  SHA1(point, pointLen, keyId);

  std::string name;
  // An empty organization is left out, while the common name is written even when empty.
  if (!profile.organization.empty()) name += nameAttribute(kOidOrganization, profile.organization);
  name += nameAttribute(kOidCommonName, profile.commonName);
  name = der(kSequence, name);

  // Goes both inside the signed part and beside the signature; the two must be identical.
  const std::string signatureAlgorithm =
      der(kSequence, der(kOid, p521 ? kOidEcdsaSha512 : kOidEcdsaSha256));
  // Read once, so both ends of the validity count from the same moment: 30 seconds back, for peers
  // whose clocks run slightly behind, and 262980 hours ahead, which is 30 years of 365.25 days.
  const time_t now = time(nullptr);
  // keyUsage: digitalSignature, keyEncipherment, keyAgreement, keyCertSign.
  const std::string extensions =
      extension(kOidBasicConstraints, true, der(kSequence, bytes({0x01, 0x01, 0xFF}))) +
      extension(kOidKeyUsage, true, bytes({kBitString, 0x02, 0x02, 0xAC})) +
      extension(kOidExtKeyUsage, false,
                der(kSequence, der(kOid, kOidClientAuth) + der(kOid, kOidServerAuth))) +
      extension(kOidSubjectAltName, false, der(kSequence, der(0x82, "localhost"))) +
      extension(kOidSubjectKeyId, false,
                der(kOctetString, std::string_view(reinterpret_cast<char*>(keyId), sizeof keyId)));
  // The field order is fixed by X.509. `name` appears twice, as issuer and as subject, which is
  // what makes the certificate self-issued.
  const std::string tbs =
      der(kSequence,
          bytes({0xA0, 0x03, kInteger, 0x01, 0x02}) +  // v3
              der(kInteger, std::string_view(reinterpret_cast<char*>(serial), sizeof serial)) +
              signatureAlgorithm + name +
              der(kSequence, derTime(now - 30) + derTime(now + 262980L * 3600)) + name +
              der(kSequence, keyAlgorithm + bitString(publicKey)) +
              der(0xA3, der(kSequence, extensions)));

  MdCtxPtr signer(EVP_MD_CTX_new());
  size_t signatureLen = 0;
  if (!signer ||
      EVP_DigestSignInit(signer.get(), nullptr, p521 ? EVP_sha512() : EVP_sha256(), nullptr,
                         key.get()) != 1 ||
      EVP_DigestSign(signer.get(), nullptr, &signatureLen,
                     reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) != 1) {
    OPENSSL_cleanse(privateKeyInfo.data(), privateKeyInfo.size());
    return opensslError("signing certificate");
  }
  // The first call, with no buffer, gave only an upper bound, so this is the largest size the
  // signature can take.
  std::string signature(signatureLen, '\0');
  if (EVP_DigestSign(signer.get(), reinterpret_cast<unsigned char*>(signature.data()),
                     &signatureLen, reinterpret_cast<const unsigned char*>(tbs.data()),
                     tbs.size()) != 1) {
    OPENSSL_cleanse(privateKeyInfo.data(), privateKeyInfo.size());
    return opensslError("signing certificate");
  }
  // An ECDSA signature is DER whose integers vary in length, so it may be shorter than the bound;
  // leftover zeros would become part of the BIT STRING.
  signature.resize(signatureLen);

  Certificate out;
  // Reuses the very bytes that were signed; any difference in them would make the signature fail
  // to verify.
  out.certDer = der(kSequence, tbs + signatureAlgorithm + bitString(signature));
  out.certPem = pem("CERTIFICATE", out.certDer);
  out.keyPem = pem("PRIVATE KEY", privateKeyInfo);
  OPENSSL_cleanse(privateKeyInfo.data(), privateKeyInfo.size());
  // Ownership moves from the unique_ptr to the shared one, and the last copy frees the key.
  out.key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return out;
}

}  // namespace zelk::plugin
