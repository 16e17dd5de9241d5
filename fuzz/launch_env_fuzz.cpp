// What the launching client passes in the environment: the offered protocol
// versions (every entry that is not a whole 64-bit number is reported, the
// answer is always our version) and the client certificate PEM (certificates
// are read without crashing; each one found survives DER -> PEM -> parse).
//
// Input: PLUGIN_PROTOCOL_VERSIONS, NUL, PLUGIN_CLIENT_CERT, NUL, DER bytes.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/base/go_quote.h"
#include "internal/plugin/launch_env.h"
#include "internal/plugin/self_signed_cert.h"
#include "internal/plugin/testing/test_certificates.h"

using zelk::fuzz::printable;

namespace {

// strconv.Atoi for base 10: optional sign, digits, within int64.
bool isAtoiNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::string expectedMessages(std::string_view offered) {
  std::string messages;
  if (offered.empty()) return messages;
  while (true) {
    const std::size_t comma = offered.find(',');
    const std::string_view entry = offered.substr(0, comma);
    if (!isAtoiNumber(entry)) {
      messages += "server sent invalid plugin version " + zelk::base::goQuote(entry);
    }
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return messages;
}

std::string toDer(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The certificates of `pem` in DER, read the way the fuzzer's own OpenSSL
// calls would.
std::vector<std::string> certificatesOf(const std::string& pem) {
  std::vector<std::string> ders;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) {
    ders.push_back(toDer(cert));
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return ders;
}

// derToPem: empty exactly when OpenSSL reads no certificate from `der`;
// else one PEM certificate that reads back as the same certificate.
void checkPemRoundTrip(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  const std::string pem = zelk::plugin::derToPem(der);
  if (cert == nullptr) {
    ZELK_FUZZ_CHECK(pem.empty(), "PEM for no certificate: " + printable(pem));
    return;
  }
  const std::string canonical = toDer(cert);
  X509_free(cert);
  const std::vector<std::string> back = certificatesOf(pem);
  ZELK_FUZZ_CHECK(back.size() == 1 && back[0] == canonical, "PEM does not hold the certificate");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = zelk::fuzz::splitFields(data, size, 3);

  // Environment values are C strings: the host sees up to the first NUL.
  const std::string offered(fields[0]);
  const zelk::plugin::NegotiatedVersion negotiated =
      zelk::plugin::negotiateProtocolVersion(offered.c_str());
  ZELK_FUZZ_CHECK(negotiated.version == zelk::plugin::kProtocolVersion,
                  "negotiated another version");
  const std::string expected = expectedMessages(offered);
  ZELK_FUZZ_CHECK(negotiated.messages == expected,
                  "versions " + printable(offered) + "\nreported: " +
                      printable(negotiated.messages) + "\nexpected: " + printable(expected));

  const std::string pem(fields[1].substr(0, fields[1].find('\0')));
  const std::vector<std::string> found = certificatesOf(pem);
  for (const std::string& der : found) checkPemRoundTrip(der);

  checkPemRoundTrip(std::string(fields[2]));
  return 0;
}
