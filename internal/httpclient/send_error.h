// Error texts of failed sends: `Get "<url>": <cause>`, with causes a person
// can act on.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zelk::httpclient {

// What is known about a transfer that failed before its response arrived.
struct TransportFailure {
  CURLcode code = CURLE_OK;
  std::string curlMessage;  // curl's error buffer
  long osErrno = 0;
  int socketErrno = 0;   // a socket could not be made (EMFILE...)
  std::string remoteIp;  // the address last tried
  long remotePort = 0;
  long verifyResult = 0;  // X509 verification result
  std::string host;       // from the URL
  int port = 0;           // effective port
  bool viaProxy = false;
  // Through a proxy: its URL (as given to curl), address, whether it is
  // spoken to over TLS, its certificate's verification result, and its
  // answer to CONNECT (code 0 and no status line when none came).
  std::string proxyUrl;
  std::string proxyHost;
  int proxyPort = 0;
  bool proxyTls = false;
  long proxyVerifyResult = 0;
  long connectCode = 0;
  std::string connectStatusLine;
};

std::string failureCause(const TransportFailure& failure);

// "Get" for GET, "Post" for POST...: the method with only its first
// letter in upper case.
std::string methodWord(const std::string& method);

// `<Method> "<url>": <cause>`, the URL's password shown as "***".
std::string sendErrorText(const std::string& method, const std::string& url,
                          const std::string& cause);

}  // namespace zelk::httpclient
