/*
 * Builds and cuts up gRPC's length-prefixed messages, and converts the timeout and status message
 * texts. The deframer keeps arriving bytes in one buffer, with start_ marking the first unread
 * prefix. append() checks the prefixes as data comes in, then the caller loops over hasMessage(),
 * peek() and pop(). An error state is final: later bytes are ignored and no more messages are
 * offered.
 */
#include "internal/rpc/grpc_framing.h"

#include <cstring>

namespace zelk::rpc {

std::string newMessageFrame(std::size_t size) {
  // The zero fill leaves the flag byte at 0, uncompressed. A size of 300 gives length bytes 0, 0,
  // 1, 44; it must fit in 32 bits.
  std::string frame(kMessagePrefixSize + size, '\0');
  const auto length = static_cast<std::uint32_t>(size);
  frame[1] = static_cast<char>(length >> 24);
  frame[2] = static_cast<char>(length >> 16);
  frame[3] = static_cast<char>(length >> 8);
  frame[4] = static_cast<char>(length);
  return frame;
}

namespace {

// `at` is the flag byte's position, and all five prefix bytes must be buffered. Reading as
// unsigned char keeps bytes from 0x80 up from sign-extending into the higher ones.
std::uint32_t lengthAt(const std::string& buffer, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at + 1);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

MessageDeframer::State MessageDeframer::append(const std::uint8_t* data, std::size_t size) {
  if (state_ != State::kOk) return state_;
  // Read messages leave the front of the buffer; drop them before it grows.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(data), size);
  check();
  return state_;
}

// Looks at every complete prefix, so a message that is too large or
// compressed stops the stream as soon as its prefix is in.
void MessageDeframer::check() {
  std::size_t at = start_;
  while (buffer_.size() - at >= kMessagePrefixSize) {
    const std::uint32_t length = lengthAt(buffer_, at);
    // Tested before the length, so a message that is both compressed and too large reports
    // kCompressed and leaves announced_ at 0.
    if (buffer_[at] != 0) {
      state_ = State::kCompressed;
      return;
    }
    if (length > maxMessageSize_) {
      state_ = State::kTooLarge;
      announced_ = length;
      return;
    }
    if (buffer_.size() - at - kMessagePrefixSize < length) return;
    at += kMessagePrefixSize + length;
  }
}

bool MessageDeframer::hasMessage() const {
  // The size test must come before lengthAt(), which needs a whole prefix. An empty message is
  // complete with its 5 prefix bytes alone.
  if (state_ != State::kOk || buffer_.size() - start_ < kMessagePrefixSize) return false;
  return buffer_.size() - start_ - kMessagePrefixSize >= lengthAt(buffer_, start_);
}

std::string_view MessageDeframer::peek() const {
  return std::string_view(buffer_).substr(start_ + kMessagePrefixSize, lengthAt(buffer_, start_));
}

void MessageDeframer::pop() {
  start_ += kMessagePrefixSize + lengthAt(buffer_, start_);
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    // A large message's room is not kept for the small ones after it.
    if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
  }
}

std::optional<std::chrono::nanoseconds> parseGrpcTimeout(std::string_view text) {
  // One to eight digits and a unit, so value stays at or below 99,999,999 and cannot overflow.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  std::int64_t unit = 0;  // nanoseconds
  switch (text.back()) {
    case 'H':
      unit = 3'600'000'000'000;
      break;
    case 'M':
      unit = 60'000'000'000;
      break;
    case 'S':
      unit = 1'000'000'000;
      break;
    case 'm':
      unit = 1'000'000;
      break;
    case 'u':
      unit = 1'000;
      break;
    case 'n':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  const std::int64_t capUnits = kMaxGrpcTimeout.count() / unit;
  // Compared in units before multiplying: 99999999H would overflow 64-bit nanoseconds, but is cut
  // at 87,600 hours. "250m" passes and gives 250,000,000 ns.
  if (value >= capUnits) return kMaxGrpcTimeout;
  return std::chrono::nanoseconds(value * unit);
}

std::string percentEncode(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    // Unsigned, so bytes from 0x80 up index kHex correctly. A newline becomes %0A and '%' becomes
    // %25.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace zelk::rpc
