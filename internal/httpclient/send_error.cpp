#include "internal/httpclient/send_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/go_quote.h"
#include "internal/httpclient/curl_text.h"
#include "internal/httpclient/request_url.h"
#include "internal/httpclient/tls_policy.h"

namespace zelk::httpclient {
namespace {

std::string joinHostPort(const std::string& host, long port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string errnoText(long error) {
  std::string text = std::strerror(static_cast<int>(error));
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// `host` is the name the certificate was checked for; `verifyResult` the
// chain's verification result.
std::string certificateCause(const std::string& curlMessage, const std::string& host,
                             long verifyResult) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  // curl checks the name itself once the chain verified.
  if (curlMessage.find("target host name") != std::string::npos) {
    return prefix + "certificate is not valid for " + base::goQuote(host);
  }
  switch (verifyResult) {
    case kLegacyCommonNameResult:
      return prefix + "certificate relies on legacy Common Name field, use SANs instead";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return prefix + "certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return prefix + "certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return prefix + "certificate is not valid for " + base::goQuote(host);
    default:
      return prefix + X509_verify_cert_error_string(verifyResult);
  }
}

// A handshake that failed because the peer and the client share no TLS
// version: the peer offers only versions below the client's floor.
bool isProtocolVersionRefusal(const std::string& curlMessage) {
  auto code = opensslErrorFromMessage(curlMessage);
  if (!code || ERR_GET_LIB(*code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(*code)) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return true;
    default:
      return false;
  }
}

constexpr const char* kProtocolVersionRefused = "tls: protocol version not supported";

// Replaces every `from` in `text` with `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A failure that the proxy caused or met before the tunnel to the server
// stood, or "" when it is not one.
std::string proxyCause(const TransportFailure& failure, const std::string& message,
                       const std::string& dialed) {
  const std::string proxied = "proxyconnect tcp: ";
  const std::string redacted = redactUrl(failure.proxyUrl);
  if (message.rfind("Unsupported proxy scheme", 0) == 0) {
    return "invalid proxy address " + base::goQuote(redacted) + ": unsupported proxy scheme " +
           base::goQuote(splitUrl(failure.proxyUrl).scheme);
  }
  if (message.rfind("Unsupported proxy", 0) == 0) {
    return "invalid proxy address " + base::goQuote(redacted);
  }
  // The proxy's answer to CONNECT, as its status line says it.
  if (message.rfind("CONNECT tunnel failed", 0) == 0) {
    const std::string& line = failure.connectStatusLine;
    auto space = line.find(' ');
    if (failure.connectCode == 0 || space == std::string::npos) {
      return proxied + "malformed HTTP response to CONNECT";
    }
    auto reason = line.find(' ', space + 1);
    return reason == std::string::npos || reason + 1 >= line.size() ? "unknown status code"
                                                                    : line.substr(reason + 1);
  }
  if (failure.connectCode == 200) {
    return "";  // the tunnel stood: what follows is the server's
  }
  switch (failure.code) {
    case CURLE_COULDNT_CONNECT:
      if (failure.socketErrno != 0) {
        return proxied + "dial tcp " + dialed + ": socket: " + errnoText(failure.socketErrno);
      }
      if (failure.osErrno != 0) {
        return proxied + "dial tcp " + dialed + ": connect: " + errnoText(failure.osErrno);
      }
      return proxied + "dial tcp " + dialed + ": " + message;
    case CURLE_OPERATION_TIMEDOUT:
      if (message.find("CONNECT") != std::string::npos) {
        return proxied + dialed + " did not answer CONNECT: i/o timeout";
      }
      return proxied + "dial tcp " + dialed + ": i/o timeout";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      if (!failure.proxyTls) return "";
      if (failure.code == CURLE_PEER_FAILED_VERIFICATION) {
        return proxied + certificateCause(message, failure.proxyHost, failure.proxyVerifyResult);
      }
      if (isProtocolVersionRefusal(message)) {
        return proxied + kProtocolVersionRefused;
      }
      return proxied + "tls: handshake failed: " + message;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return proxied + message;
    default:
      return "";
  }
}

}  // namespace

std::string failureCause(const TransportFailure& failure) {
  const std::string target = joinHostPort(failure.host, failure.port);
  std::string dialed =
      failure.remoteIp.empty() ? target : joinHostPort(failure.remoteIp, failure.remotePort);
  if (failure.viaProxy) {
    // The proxy was dialled, whatever curl remembers of the server.
    if (failure.remoteIp.empty()) dialed = joinHostPort(failure.proxyHost, failure.proxyPort);
    std::string message =
        replaceAll(failure.curlMessage, failure.proxyUrl, redactUrl(failure.proxyUrl));
    std::string cause = proxyCause(failure, message, dialed);
    if (!cause.empty()) return cause;
    TransportFailure past = failure;  // a failure of the server's, through the tunnel
    past.viaProxy = false;
    past.curlMessage = message;
    return failureCause(past);
  }
  // HTTP/2: what the server did, rather than how nghttp2 or curl took it.
  if (auto code = nghttp2ErrorFromMessage(failure.curlMessage)) {
    return http2LibraryErrorText(*code);
  }
  if (auto closed = streamCloseFromMessage(failure.curlMessage)) {
    return "stream error: stream ID " + std::to_string(closed->streamId) + "; " +
           http2ErrorCodeName(closed->errorCode);
  }
  switch (failure.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + failure.host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      if (failure.socketErrno != 0) {
        return "dial tcp " + dialed + ": socket: " + errnoText(failure.socketErrno);
      }
      if (failure.osErrno != 0) {
        return "dial tcp " + dialed + ": connect: " + errnoText(failure.osErrno);
      }
      return "dial tcp " + dialed + ": " + failure.curlMessage;
    case CURLE_OPERATION_TIMEDOUT:
      // No overall limit is set, so this is the connect limit.
      return "dial tcp " + dialed + ": i/o timeout";
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateCause(failure.curlMessage, failure.host, failure.verifyResult);
    case CURLE_SSL_CONNECT_ERROR:
      if (isProtocolVersionRefusal(failure.curlMessage)) {
        return kProtocolVersionRefused;
      }
      return "tls: handshake failed: " + failure.curlMessage;
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (failure.osErrno != 0) {
        return std::string(failure.code == CURLE_SEND_ERROR ? "write" : "read") + " tcp " + dialed +
               ": " + errnoText(failure.osErrno);
      }
      return failure.curlMessage.empty() ? "EOF" : failure.curlMessage;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "malformed HTTP response: " + failure.curlMessage;
    default:
      break;
  }
  std::string text = curl_easy_strerror(failure.code);
  if (!failure.curlMessage.empty() && failure.curlMessage != text) {
    text += ": " + failure.curlMessage;
  }
  return text;
}

std::string methodWord(const std::string& method) {
  std::string word = method.empty() ? "GET" : method;
  for (std::size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

std::string sendErrorText(const std::string& method, const std::string& url,
                          const std::string& cause) {
  return methodWord(method) + " " + base::goQuote(redactUrl(url)) + ": " + cause;
}

}  // namespace zelk::httpclient
