// An HTTP/2 client that does what well-behaved gRPC clients never do, for
// tests of the server: an nghttp2 client session over a Unix socket,
// driven by hand. Requests are gRPC-shaped unless told otherwise; raw bytes
// can go out beside the session's frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct nghttp2_session nghttp2_session;

namespace zelk::rpc::testing {

class RawH2Client {
 public:
  struct Stream {
    std::map<std::string, std::string> headers;  // response headers and trailers
    std::string data;
    bool closed = false;
    std::uint32_t errorCode = 0;  // RST_STREAM's, when closed by one
    std::optional<int> grpcStatus() const;
  };

  // Connects to the Unix socket `path` and sends the preface with
  // `settings` (id, value pairs).
  explicit RawH2Client(const std::string& path,
                       std::vector<std::pair<std::int32_t, std::uint32_t>> settings = {});
  ~RawH2Client();
  RawH2Client(const RawH2Client&) = delete;
  RawH2Client& operator=(const RawH2Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // A POST of `body` (sent as is) to `path` with gRPC's headers plus
  // `extra`; ends the stream when `end`. The stream id.
  std::int32_t request(const std::string& path, std::string body, bool end = true,
                       std::vector<std::pair<std::string, std::string>> extra = {});
  void reset(std::int32_t streamId, std::uint32_t errorCode);
  void ping();
  // Bytes straight onto the socket (after what the session has queued).
  void sendRaw(const std::string& bytes);
  // Sends what the session has queued.
  bool flush();

  // Reads and answers until `done()` or the timeout (or the server closes):
  // the value of done() at the end.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  Stream& stream(std::int32_t id) { return streams_[id]; }
  bool serverClosed() const { return eof_; }
  std::optional<std::uint32_t> goAwayCode() const { return goAway_; }

  // The gRPC message for `serialized`: a zero flag and the length before it.
  static std::string grpcMessage(const std::string& serialized);
  // A raw frame header and payload.
  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                           const std::string& payload);

  struct Callbacks;

 private:
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::map<std::int32_t, std::string> bodies_;
  bool eof_ = false;
  std::optional<std::uint32_t> goAway_;
};

}  // namespace zelk::rpc::testing
