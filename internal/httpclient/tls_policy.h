// What the client asks of a server's (or an HTTPS proxy's) certificate
// beyond curl's own checks: the host must be named in subjectAltName. A
// certificate without that extension is refused, also when its Common Name
// matches, as the client the protocol assumes has done for years.
#pragma once

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace zelk::httpclient {

// The verification result of a certificate that names the host only in its
// Common Name.
inline constexpr long kLegacyCommonNameResult = X509_V_ERR_APPLICATION_VERIFICATION;

// For CURLOPT_SSL_CTX_FUNCTION: installs the check on each TLS context
// curl makes (for the server and for an HTTPS proxy alike).
CURLcode applyTlsPolicy(CURL* easy, void* sslCtx, void* unused) noexcept;

}  // namespace zelk::httpclient
