// What libcurl's HTTP/2 texts say: its verbose info lines and its error
// messages are the only place it tells a stream's id, a GOAWAY's
// last-stream-id and error code, or what nghttp2 refused.
//
// Written for libcurl 7.88 (Debian 12, both builds); a text that does not
// match reads as "not said", and the client then neither retries nor
// rewords. The HTTP/2 retry tests fail when a libcurl update changes these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::httpclient {

// "Using Stream ID: 3 (easy handle 0x...)": 3.
std::optional<std::uint32_t> streamIdFromInfo(std::string_view line);

struct GoAway {
  std::uint32_t lastStreamId = 0;
  std::uint32_t errorCode = 0;
};
// "recveived GOAWAY, error=0, last_stream=5" (7.88's spelling; "received"
// too).
std::optional<GoAway> goAwayFromInfo(std::string_view line);

// "REFUSED_STREAM, retrying a fresh connect": curl sends the request again
// itself.
bool isRefusedStreamRetryInfo(std::string_view line);

// "... nghttp2_session_mem_recv() returned -905:...": -905.
std::optional<int> nghttp2ErrorFromMessage(std::string_view message);

struct StreamClose {
  std::uint32_t streamId = 0;
  std::uint32_t errorCode = 0;
};
// "HTTP/2 stream 1 was not closed cleanly: PROTOCOL_ERROR (err 1)".
std::optional<StreamClose> streamCloseFromMessage(std::string_view message);

// "OpenSSL/3.0.19: error:0A00042E:SSL routines::tlsv1 alert protocol
// version": 0x0A00042E, OpenSSL's packed error code (library and reason).
std::optional<unsigned long> opensslErrorFromMessage(std::string_view message);

// "PROTOCOL_ERROR" for 1...; "unknown error code 0x1f" otherwise.
std::string http2ErrorCodeName(std::uint32_t code);

// What the server did, for a library error code of nghttp2 (negative).
std::string http2LibraryErrorText(int code);

}  // namespace zelk::httpclient
