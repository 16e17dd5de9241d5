/*
 * Picks numbers out of libcurl's text and turns HTTP/2 error codes into words. The parsers share
 * two helpers that eat a view from the front: one drops an expected prefix, the other reads a
 * decimal number. Info-line parsers want their phrase at the very start, while message parsers
 * search for a marker anywhere and read on from there. Nothing here keeps state, and a parser that
 * meets an unexpected shape returns an empty optional or false.
 */
#include "internal/httpclient/curl_text.h"

#include <array>
#include <cstdio>

namespace zelk::httpclient {
namespace {

// The decimal number at the front of `text` (at most 32 bits), advancing
// past it.
std::optional<std::uint32_t> takeNumber(std::string_view& text) {
  // Wider than the result, so one more digit on a value that still fits 32 bits cannot wrap before
  // the check: 4294967295 passes, 4294967296 is refused.
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    if (value > UINT32_MAX) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  // Reached only on success, so a failed call leaves `text` as it was.
  text.remove_prefix(digits);
  return static_cast<std::uint32_t>(value);
}

bool takePrefix(std::string_view& text, std::string_view prefix) {
  // `substr` clamps its length, so a `text` shorter than the prefix compares unequal instead of
  // reading past the end.
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<std::uint32_t> streamIdFromInfo(std::string_view line) {
  if (!takePrefix(line, "Using Stream ID: ")) return std::nullopt;
  return takeNumber(line);
}

std::optional<GoAway> goAwayFromInfo(std::string_view line) {
  // A failed first try consumes nothing, so the second spelling is tested against the whole line.
  if (!takePrefix(line, "recveived GOAWAY, error=") &&
      !takePrefix(line, "received GOAWAY, error=")) {
    return std::nullopt;
  }
  auto error = takeNumber(line);
  if (!error || !takePrefix(line, ", last_stream=")) return std::nullopt;
  auto last = takeNumber(line);
  if (!last) return std::nullopt;
  // The line gives the error first, but the struct holds the stream id first.
  return GoAway{*last, *error};
}

bool isRefusedStreamRetryInfo(std::string_view line) {
  return takePrefix(line, "REFUSED_STREAM, retrying a fresh connect");
}

std::optional<int> nghttp2ErrorFromMessage(std::string_view message) {
  constexpr std::string_view kMarker = "nghttp2_session_mem_recv() returned -";
  auto at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  message.remove_prefix(at + kMarker.size());
  auto code = takeNumber(message);
  // The marker already took the minus sign, so the number is positive here. The upper bound keeps
  // the cast to int in range.
  if (!code || *code == 0 || *code > 100000) return std::nullopt;
  return -static_cast<int>(*code);
}

std::optional<StreamClose> streamCloseFromMessage(std::string_view message) {
  constexpr std::string_view kMarker = "HTTP/2 stream ";
  auto at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  message.remove_prefix(at + kMarker.size());
  auto id = takeNumber(message);
  if (!id || !takePrefix(message, " was not closed cleanly: ")) return std::nullopt;
  // Searching from the end skips whatever reason text stands between the colon and the code.
  auto open = message.rfind("(err ");
  if (open == std::string_view::npos) return std::nullopt;
  message.remove_prefix(open + 5);
  auto code = takeNumber(message);
  // The closing parenthesis must be the last character: "(err 1)" gives 1, while "(err 1) x" gives
  // nothing.
  if (!code || message != ")") return std::nullopt;
  return StreamClose{*id, *code};
}

std::optional<unsigned long> opensslErrorFromMessage(std::string_view message) {
  constexpr std::string_view kMarker = "error:";
  // Restarts one character after a rejected marker, so an earlier "error:" with no code behind it
  // does not hide a later one.
  for (auto at = message.find(kMarker); at != std::string_view::npos;
       at = message.find(kMarker, at + 1)) {
    // Eight hex digits plus the colon that must end them.
    std::string_view hex = message.substr(at + kMarker.size(), 9);
    if (hex.size() < 9 || hex[8] != ':') continue;
    unsigned long code = 0;
    bool digits = true;
    for (char c : hex.substr(0, 8)) {
      int value = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
      if (value < 0) {
        digits = false;
        break;
      }
      code = code * 16 + static_cast<unsigned long>(value);
    }
    if (digits) return code;
  }
  return std::nullopt;
}

std::string http2ErrorCodeName(std::uint32_t code) {
  // A name's position is its code, REFUSED_STREAM being 7, so the order must stay.
  static constexpr std::array<const char*, 14> kNames = {
      "NO_ERROR",
      "PROTOCOL_ERROR",
      "INTERNAL_ERROR",
      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",
      "FRAME_SIZE_ERROR",
      "REFUSED_STREAM",
      "CANCEL",
      "COMPRESSION_ERROR",
      "CONNECT_ERROR",
      "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY",
      "HTTP_1_1_REQUIRED",
  };
  if (code < kNames.size()) return kNames[code];
  // The longest text needs 30 bytes: 21 fixed characters, 8 hex digits and the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "unknown error code 0x%x", code);
  return text;
}

std::string http2LibraryErrorText(int code) {
  switch (code) {
    case -905:  // NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
      return "http2: server sent too many CONTINUATION frames";
    case -904:  // NGHTTP2_ERR_FLOODED
      return "http2: server flooded the connection with control frames";
    case -902:  // NGHTTP2_ERR_CALLBACK_FAILURE
      return "http2: server sent a response the client cannot take";
    case -536:  // NGHTTP2_ERR_SETTINGS_EXPECTED
      return "http2: server did not begin with a SETTINGS frame";
    case -537:  // NGHTTP2_ERR_TOO_MANY_SETTINGS
      return "http2: server sent too many settings";
    case -522:  // NGHTTP2_ERR_FRAME_SIZE_ERROR
      return "http2: server sent a frame of the wrong size (FRAME_SIZE_ERROR)";
    case -523:  // NGHTTP2_ERR_HEADER_COMP
      return "http2: server sent headers that cannot be decoded (COMPRESSION_ERROR)";
    case -524:  // NGHTTP2_ERR_FLOW_CONTROL
      return "http2: server broke flow control (FLOW_CONTROL_ERROR)";
    default:
      return "http2: server broke the protocol (PROTOCOL_ERROR)";
  }
}

}  // namespace zelk::httpclient
