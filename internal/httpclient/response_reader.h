// Reads one response off curl's header and body callbacks.
//
// The callbacks never throw (they run inside libcurl): a response that must
// not be taken ends the transfer with `failure` set, the cause of a send
// error. Checked here, as a careful HTTP/1.1 client checks them:
//   - a status line whose code is not three digits;
//   - two Content-Length headers with different values;
//   - response headers beyond kMaxHeaderBytes in all;
//   - a body beyond its limit (decoded size), or memory running out.
// gzip is undone only when it was asked for and the first Content-Encoding
// says gzip; other encodings are passed through as they came. Of a redirect
// that will be followed only the first kRedirectBodyBytes are read.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/result.h"

#include "internal/httpclient/body_reader.h"
#include "internal/httpclient/http_client.h"

namespace zelk::httpclient {

// curl's own limit on a response head (7.88); one line may take 100 KiB.
inline constexpr std::size_t kMaxHeaderBytes = 300 * 1024;
inline constexpr std::size_t kRedirectBodyBytes = 2048;

bool isRedirectStatus(int status);

struct ResponseReader {
  explicit ResponseReader(bool askedGzip, std::size_t bodyLimit = kMaxBodyBytes)
      : askedGzip(askedGzip), body(bodyLimit) {}

  const bool askedGzip;
  Response response;
  bool headersComplete = false;  // the final (non-1xx) header block ended
  bool decodedGzip = false;
  std::size_t headerBytes = 0;
  BodyReader body;
  // Why the exchange must fail; see refusal().
  std::string failure;
  bool headersTooLarge = false;
  bool outOfMemory = false;

  // Fails, with the cause of a send error, when the response was refused or
  // could not be held (a body that ended early is not a failure).
  base::Status refusal() const;

  // For CURLOPT_HEADERFUNCTION / CURLOPT_WRITEFUNCTION with this as data.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                              void* reader) noexcept;
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* reader) noexcept;

 private:
  bool headerLine(std::string line);
  bool headersEnded();
};

}  // namespace zelk::httpclient
