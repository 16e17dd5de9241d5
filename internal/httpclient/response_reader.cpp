#include "internal/httpclient/response_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "internal/base/ascii.h"
#include "internal/base/go_quote.h"

namespace zelk::httpclient {
namespace {

bool named(const std::string& name, const char* wanted) {
  return base::equalsIgnoringAsciiCase(name, wanted);
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::string quotedList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (const auto& value : values) {
    if (out.size() > 1) out += ' ';
    out += base::goQuote(value);
  }
  return out + "]";
}

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Status ResponseReader::refusal() const {
  if (!failure.empty()) return base::Error{failure};
  if (headersTooLarge) {
    return base::Error{"net/http: server response headers exceeded " +
                       std::to_string(kMaxHeaderBytes) + " bytes; aborted"};
  }
  if (outOfMemory) return base::Error{"out of memory while reading the response"};
  switch (body.stop()) {
    case BodyReader::Stop::kLimitReached:
      return base::Error{"response body larger than the limit of " +
                         std::to_string(body.limit() >> 20) + " MiB" +
                         (decodedGzip ? " (after gzip decoding)" : "")};
    case BodyReader::Stop::kOutOfMemory:
      return base::Error{"out of memory while reading the response body"};
    default:
      return {};
  }
}

bool ResponseReader::headerLine(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) response ended or this is the first.
    response.headers.clear();
    headersComplete = false;
    const auto space = line.find(' ');
    if (space == std::string::npos) {
      failure = "malformed HTTP response " + base::goQuote(line);
      return false;
    }
    const auto statusStart = line.find_first_not_of(' ', space);
    const std::string status = statusStart == std::string::npos ? "" : line.substr(statusStart);
    const std::string code = status.substr(0, status.find(' '));
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(),
                                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
      failure = "malformed HTTP status code " + base::goQuote(code);
      return false;
    }
    response.status = std::stoi(code);
    return true;
  }
  if (line.empty()) {
    return response.status < 200 || headersEnded();
  }
  if (headersComplete) return true;  // trailers
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    response.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }
  return true;
}

bool ResponseReader::headersEnded() {
  headersComplete = true;
  std::vector<std::string> lengths;
  std::string encoding;
  bool sawEncoding = false;
  std::string location;
  for (const auto& [name, value] : response.headers) {
    if (named(name, "Content-Length")) lengths.push_back(value);
    if (named(name, "Content-Encoding") && !sawEncoding) {
      sawEncoding = true;
      encoding = value;
    }
    if (named(name, "Location") && location.empty()) location = value;
  }
  for (const auto& length : lengths) {
    if (length != lengths.front()) {
      failure = "http: message cannot contain multiple Content-Length headers; got " +
                quotedList(lengths);
      return false;
    }
  }
  if (askedGzip && base::equalsIgnoringAsciiCase(encoding, "gzip")) {
    if (!body.decodeGzip()) {
      outOfMemory = true;
      return false;
    }
    decodedGzip = true;
    std::erase_if(response.headers, [](const auto& h) {
      return named(h.first, "Content-Encoding") || named(h.first, "Content-Length");
    });
  }
  if (isRedirectStatus(response.status) && !location.empty()) {
    body.keepAtMost(kRedirectBodyBytes);
  }
  // An identity body of known length is held in one piece, not regrown.
  if (!decodedGzip && lengths.size() == 1 && !lengths.front().empty() &&
      lengths.front().size() < 19 &&
      std::all_of(lengths.front().begin(), lengths.front().end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    body.expectSize(std::stoull(lengths.front()));
  }
  return true;
}

std::size_t ResponseReader::onHeader(char* data, std::size_t size, std::size_t count,
                                     void* user) noexcept {
  auto* reader = static_cast<ResponseReader*>(user);
  const std::size_t n = size * count;
  reader->headerBytes += n;
  if (reader->headerBytes > kMaxHeaderBytes) {
    reader->headersTooLarge = true;
    return 0;
  }
  try {
    return reader->headerLine(std::string(data, n)) ? n : 0;
  } catch (...) {
    reader->outOfMemory = true;
    return 0;
  }
}

std::size_t ResponseReader::onBody(char* data, std::size_t size, std::size_t count,
                                   void* user) noexcept {
  auto* reader = static_cast<ResponseReader*>(user);
  const std::size_t n = size * count;
  return reader->body.take(data, n) ? n : CURL_WRITEFUNC_ERROR;
}

}  // namespace zelk::httpclient
