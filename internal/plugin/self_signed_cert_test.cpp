/*
 * Makes a certificate for each profile and reads it back with OpenSSL, so the checks rest on the
 * encoded output and not on the inputs. The parameterised test parses the PEM, compares the result
 * with the DER, then goes through key, signature, names, usages, serial and validity. A second
 * test makes two certificates from one profile and expects them to differ.
 */
#include "internal/plugin/self_signed_cert.h"

#include "internal/plugin/testing/test_certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace zelk::plugin {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null when the PEM does not parse, so the caller has to assert on the result before using
// it.
X509Ptr parsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(cert);
}

// OpenSSL returns -1 for a missing entry, which becomes the empty string here, so a profile
// without an organization compares equal to "".
std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct ProfileCase {
  const char* name;
  CertificateProfile profile;
  const char* curve;
  int digestNid;
  const char* organization;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class SelfSignedCertTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(SelfSignedCertTest, ProfileTheGoClientAccepts) {
  const ProfileCase& c = GetParam();
  const base::Result<Certificate> made = makeSelfSignedCertificate(c.profile);
  ASSERT_TRUE(made.ok()) << made.error();
  const Certificate& out = *made;
  auto cert = parsePem(out.certPem);
  ASSERT_TRUE(cert);

  // The DER is the same certificate as the PEM.
  unsigned char* der = nullptr;
  // Given a null buffer pointer, i2d_X509 allocates the buffer itself, and it has to be released
  // with OPENSSL_free.
  int len = i2d_X509(cert.get(), &der);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)), out.certDer);
  OPENSSL_free(der);
  EXPECT_EQ(derToPem(out.certDer), out.certPem);

  // Key and signature.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  char group[64] = {};
  size_t groupLen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &groupLen), 1);
  EXPECT_STREQ(group, c.curve);
  EXPECT_EQ(X509_get_signature_nid(cert.get()),
            c.digestNid == NID_sha512 ? NID_ecdsa_with_SHA512 : NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), key), 1) << "self-signed";
  EXPECT_NE(out.keyPem.find("BEGIN PRIVATE KEY"), std::string::npos);

  // Names.
  EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_commonName), "localhost");
  EXPECT_EQ(nameEntry(X509_get_subject_name(cert.get()), NID_organizationName), c.organization);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);

  // Usages: its own anchor, usable for server and client authentication.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_TRUE(X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN);
  EXPECT_TRUE(X509_get_key_usage(cert.get()) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_CLIENT);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);

  // Serial: positive, at most 20 octets.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_FALSE(BN_is_zero(bn));
  EXPECT_LE(BN_num_bytes(bn), 20);
  BN_free(bn);

  // Validity: from 30 s ago, for about 30 years.
  time_t now = time(nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  // Integer division turns 262980 hours into 10957 days, from 10957.5; the tolerance of one day
  // covers the dropped half.
  EXPECT_NEAR(days, 262980 / 24, 1);
  time_t notBefore = now;
  // A null end time means the current time, so days and secs become the certificate's age: 0 days
  // and 30 s put notBefore at now - 30. The 5 s of tolerance leaves room for the time spent since
  // the certificate was made.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), nullptr), 1);
  notBefore = now - (days * 86400L + secs);
  EXPECT_NEAR(static_cast<double>(now - notBefore), 30, 5);
}

// The names returned by the lambda become part of the test names, where GoogleTest takes only
// letters, digits and underscores, without duplicates.
INSTANTIATE_TEST_SUITE_P(Profiles, SelfSignedCertTest,
                         ::testing::Values(ProfileCase{"server", serverCertificateProfile(),
                                                       "prime256v1", NID_sha256, ""},
                                           ProfileCase{"cli_client", clientCertificateProfile(),
                                                       "secp521r1", NID_sha512, "HashiCorp"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SelfSignedCertTest, EveryCallMakesANewKey) {
  const base::Result<Certificate> a = makeSelfSignedCertificate(serverCertificateProfile());
  const base::Result<Certificate> b = makeSelfSignedCertificate(serverCertificateProfile());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a->keyPem, b->keyPem);
  EXPECT_NE(a->certDer, b->certDer);
}

}  // namespace
}  // namespace zelk::plugin
