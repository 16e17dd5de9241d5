#include "internal/httpclient/send_error.h"

#include <openssl/x509_vfy.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/go_quote.h"
#include "internal/httpclient/curl_text.h"
#include "internal/httpclient/request_url.h"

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

std::string certificateCause(const TransportFailure& failure) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  // curl checks the name itself once the chain verified.
  if (failure.curlMessage.find("target host name") != std::string::npos) {
    return prefix + "certificate is not valid for " + base::goQuote(failure.host);
  }
  switch (failure.verifyResult) {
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
      return prefix + "certificate is not valid for " + base::goQuote(failure.host);
    default:
      return prefix + X509_verify_cert_error_string(failure.verifyResult);
  }
}

}  // namespace

std::string failureCause(const TransportFailure& failure) {
  const std::string target = joinHostPort(failure.host, failure.port);
  const std::string dialed =
      failure.remoteIp.empty() ? target : joinHostPort(failure.remoteIp, failure.remotePort);
  const std::string proxy = failure.viaProxy ? "proxyconnect tcp: " : "";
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
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: " + failure.curlMessage;
    case CURLE_COULDNT_CONNECT:
      if (failure.osErrno != 0) {
        return proxy + "dial tcp " + dialed + ": connect: " + errnoText(failure.osErrno);
      }
      return proxy + "dial tcp " + dialed + ": " + failure.curlMessage;
    case CURLE_OPERATION_TIMEDOUT:
      // No overall limit is set, so this is the connect limit.
      return proxy + "dial tcp " + dialed + ": i/o timeout";
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateCause(failure);
    case CURLE_SSL_CONNECT_ERROR:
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
    case CURLE_PROXY:
      return "proxyconnect tcp: " + failure.curlMessage;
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
