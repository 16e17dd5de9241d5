/*
 * Checks the remembered-object cache both through its take functions and through OpenSSL's PEM
 * readers. The fixture makes a server and a client identity, remembers their objects, and the
 * tests then read the texts back through memory BIOs. Comparing pointers tells a held object from
 * an equal one parsed afresh, and looking at the BIO's rest shows whether a read consumed it. The
 * cache is shared by the whole process, so the fixture empties it after each test.
 */
#include "internal/release_tricks/tls_object_cache.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/plugin/testing/test_certificates.h"

namespace zelk::plugin {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_new_mem_buf does not copy: the BIO reads straight from `text`, which must outlive it. Pass a
// named string or a member, not a temporary.
BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Looks at what is left without consuming it, so it can be called between two reads of one BIO.
std::string unread(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

class KnownTlsObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<Certificate> server = makeSelfSignedCertificate(serverCertificateProfile());
    base::Result<Certificate> client = makeSelfSignedCertificate(clientCertificateProfile());
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(client.ok()) << client.error();
    server_ = std::move(*server);
    client_ = std::move(*client);
    PemCertificates read = readPemCertificates(client_.certPem);
    ASSERT_EQ(read.count, 1);
    ASSERT_NE(read.single, nullptr);
    // Released from its smart pointer, so the fixture owns this reference and frees it in
    // TearDown; the cache took its own.
    clientCert_ = read.single.release();
    // `plain` is not passed here, while the server's certificate below is remembered with it true.
    // The tests need one of each to tell the two kinds of certificate read apart.
    rememberCertificate(client_.certPem, clientCert_);
    const auto* der = reinterpret_cast<const unsigned char*>(server_.certDer.data());
    // d2i_X509 advances the pointer it is given, so it gets the local `der`.
    serverCert_ = d2i_X509(nullptr, &der, static_cast<long>(server_.certDer.size()));
    ASSERT_NE(serverCert_, nullptr);
    rememberCertificate(server_.certPem, serverCert_, true);
    rememberPrivateKey(server_.keyPem, server_.key.get());
  }
  void TearDown() override {
    // Drops only the cache's references; the fixture's own are freed after it. The key stays with
    // server_.
    forgetKnownTlsObjects();
    X509_free(clientCert_);
    X509_free(serverCert_);
  }

  Certificate server_, client_;
  X509* clientCert_ = nullptr;
  X509* serverCert_ = nullptr;
};

TEST_F(KnownTlsObjectsTest, AnswersExactlyTheRememberedTextWithTheHeldObject) {
  auto bio = memoryBio(client_.certPem);
  X509* cert = takeKnownCertificate(bio.get());
  EXPECT_EQ(cert, clientCert_);
  EXPECT_EQ(unread(bio.get()), "");  // read off, as a parse would have
  // Each successful take added a reference, which the test must give back.
  X509_free(cert);

  bio = memoryBio(server_.keyPem);
  EVP_PKEY* key = takeKnownPrivateKey(bio.get());
  EXPECT_EQ(key, server_.key.get());
  EXPECT_EQ(unread(bio.get()), "");
  EVP_PKEY_free(key);

  // A plain read gets only what was remembered as plain.
  bio = memoryBio(server_.certPem);
  cert = takeKnownCertificate(bio.get(), false);
  EXPECT_EQ(cert, serverCert_);
  X509_free(cert);
  bio = memoryBio(client_.certPem);
  // The text matches, but its entry is not plain, so the search skips it and leaves the BIO full
  // for a parser.
  EXPECT_EQ(takeKnownCertificate(bio.get(), false), nullptr);
  EXPECT_EQ(unread(bio.get()), client_.certPem);
}

TEST_F(KnownTlsObjectsTest, LeavesEverythingElseToTheParser) {
  const base::Result<Certificate> other = makeSelfSignedCertificate(serverCertificateProfile());
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string cert = client_.certPem;
  // The first four differ from the remembered text in length. The empty one is turned away before
  // the list is searched.
  const std::string cases[] = {
      cert + cert,          // more than the one block
      cert + "\n",          // something after it
      "\n" + cert,          // something before it
      cert.substr(0, 200),  // part of it
      other->certPem,       // another certificate
      "",
  };
  for (const auto& text : cases) {
    auto bio = memoryBio(text);
    EXPECT_EQ(takeKnownCertificate(bio.get()), nullptr) << text;
    EXPECT_EQ(unread(bio.get()), text);
    // The same BIO serves both lookups, because the miss before it consumed nothing.
    EXPECT_EQ(takeKnownPrivateKey(bio.get()), nullptr) << text;
  }
  // Each text answers only for its own kind.
  auto bio = memoryBio(server_.keyPem);
  EXPECT_EQ(takeKnownCertificate(bio.get()), nullptr);
  bio = memoryBio(client_.certPem);
  EXPECT_EQ(takeKnownPrivateKey(bio.get()), nullptr);
  EXPECT_EQ(takeKnownCertificate(nullptr), nullptr);
}

TEST_F(KnownTlsObjectsTest, ForgottenTextsGoBackToTheParser) {
  // TearDown calls this again, which is harmless: an empty list returns at once.
  forgetKnownTlsObjects();
  auto bio = memoryBio(client_.certPem);
  EXPECT_EQ(takeKnownCertificate(bio.get()), nullptr);
  bio = memoryBio(server_.keyPem);
  EXPECT_EQ(takeKnownPrivateKey(bio.get()), nullptr);
}

// The wrapped link routes OpenSSL's own entry points here, gRPC's calls
// included; what the parser would return and the held object must match.
TEST_F(KnownTlsObjectsTest, OpenSslEntryPointsAnswerRememberedTexts) {
  auto bio = memoryBio(server_.keyPem);
  // The pointer checks hold only if this test is linked with the --wrap options. The output
  // argument must be null too, since the wrappers pass a read into a caller's object straight to
  // OpenSSL.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(key, server_.key.get());
  EVP_PKEY_free(key);
  bio = memoryBio(client_.certPem);
  X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(cert, clientCert_);
  X509_free(cert);
  bio = memoryBio(server_.certPem);
  // This entry point asks for plain entries only, so it is tried with the server's certificate.
  cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(cert, serverCert_);
  X509_free(cert);
  // Anything else is parsed as usual.
  const base::Result<Certificate> other = makeSelfSignedCertificate(serverCertificateProfile());
  ASSERT_TRUE(other.ok()) << other.error();
  bio = memoryBio(other->certPem);
  cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  EXPECT_NE(cert, serverCert_);
  X509_free(cert);
}

}  // namespace
}  // namespace zelk::plugin
