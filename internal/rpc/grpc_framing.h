// gRPC's framing over HTTP/2, the parts that are plain bytes and text: the
// length-prefixed messages of a stream, the grpc-timeout header and the
// percent-encoded grpc-message trailer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::rpc {

// Bytes before each message: a flag byte (1: compressed) and the message
// length, 32 bits big-endian.
inline constexpr std::size_t kMessagePrefixSize = 5;

// `size` bytes of room for a message after its prefix, filled in.
std::string newMessageFrame(std::size_t size);

// Cuts a stream's DATA into messages. Bytes go in as they arrive; complete
// messages come out in order. A compressed message (we never offer
// compression) or one longer than the limit stops the stream with an error.
class MessageDeframer {
 public:
  enum class State { kOk, kCompressed, kTooLarge };

  explicit MessageDeframer(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

  // Appends `size` bytes; the state afterwards.
  State append(const std::uint8_t* data, std::size_t size);
  State state() const { return state_; }
  // The length the stream announced for its message that was too large.
  std::uint64_t announcedSize() const { return announced_; }

  // True when a whole message is buffered.
  bool hasMessage() const;
  // The next whole message, valid until the next call; hasMessage() first.
  std::string_view peek() const;
  // Drops the message peek() showed.
  void pop();
  // Bytes buffered that no whole message holds yet.
  bool partial() const { return buffer_.size() > start_ && !hasMessage(); }
  std::size_t bufferedBytes() const { return buffer_.size() - start_; }

 private:
  void check();

  std::size_t maxMessageSize_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the first unread message's prefix begins
  State state_ = State::kOk;
  std::uint64_t announced_ = 0;
};

// The longest timeout we keep: longer ones (up to 99999999 hours can be
// written) are cut to it, so that no deadline computed from one overflows.
inline constexpr std::chrono::nanoseconds kMaxGrpcTimeout = std::chrono::hours(24 * 365 * 10);

// A grpc-timeout value ("1S", "250m", "30u": up to 8 digits and a unit of
// H M S m u n); nullopt when it is malformed.
std::optional<std::chrono::nanoseconds> parseGrpcTimeout(std::string_view text);

// grpc-message's encoding: bytes outside printable ASCII, and '%', as %XX.
std::string percentEncode(std::string_view message);

}  // namespace zelk::rpc
