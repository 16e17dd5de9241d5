// libcurl's HTTP/2 info lines and error messages: never crashes; what is
// read back came from a text of the expected shape, and reads the same when
// printed back into that shape.
//
// Input: any text, taken as an info line and as an error message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/httpclient/curl_text.h"

using zelk::fuzz::printable;
namespace http = zelk::httpclient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto id = http::streamIdFromInfo(text)) {
    ZELK_FUZZ_CHECK(text.rfind("Using Stream ID: ", 0) == 0,
                    "stream id " + std::to_string(*id) + " from " + printable(text));
    ZELK_FUZZ_CHECK(http::streamIdFromInfo("Using Stream ID: " + std::to_string(*id)) == id,
                    "stream id " + std::to_string(*id) + " does not read back");
  }
  if (auto goaway = http::goAwayFromInfo(text)) {
    const std::string line = "received GOAWAY, error=" + std::to_string(goaway->errorCode) +
                             ", last_stream=" + std::to_string(goaway->lastStreamId);
    auto again = http::goAwayFromInfo(line);
    ZELK_FUZZ_CHECK(again && again->errorCode == goaway->errorCode &&
                        again->lastStreamId == goaway->lastStreamId,
                    "GOAWAY from " + printable(text) + " does not read back");
  }
  if (auto code = http::nghttp2ErrorFromMessage(text)) {
    ZELK_FUZZ_CHECK(*code < 0, "nghttp2 error " + std::to_string(*code));
    ZELK_FUZZ_CHECK(!http::http2LibraryErrorText(*code).empty(), "no text");
  }
  if (auto closed = http::streamCloseFromMessage(text)) {
    ZELK_FUZZ_CHECK(text.find("HTTP/2 stream ") != std::string::npos,
                    "stream from " + printable(text));
    ZELK_FUZZ_CHECK(!http::http2ErrorCodeName(closed->errorCode).empty(), "no name");
  }
  (void)http::isRefusedStreamRetryInfo(text);
  return 0;
}
