/*
 * Plays an HTTP/2 client for tests by running an nghttp2 client session on a blocking Unix socket.
 * Requests, resets and pings are only queued by their methods; flush(), sendRaw() or pumpUntil()
 * puts them on the wire. pumpUntil() also feeds received bytes to the session, whose callbacks
 * collect headers, data, close codes and GOAWAY for the test to inspect. Outgoing bodies wait in
 * bodies_ until nghttp2 asks for them. When connecting fails there is no session, so connected()
 * has to be checked first.
 */
#include "internal/rpc/testing/raw_h2_client.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::rpc::testing {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // The socket blocks, so a full buffer waits here until the send timeout set in the
    // constructor; send() then fails and so does the whole write.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Borrows both strings: they must stay put until nghttp2_submit_request has copied them.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::optional<int> RawH2Client::Stream::grpcStatus() const {
  auto found = headers.find("grpc-status");
  if (found == headers.end()) return std::nullopt;
  return std::stoi(found->second);
}

struct RawH2Client::Callbacks {
  static RawH2Client& of(void* user) { return *static_cast<RawH2Client*>(user); }

  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                      void* user) {
    if (!writeAll(of(user).fd_, reinterpret_cast<const char*>(data), length)) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(length);
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                    std::uint8_t, void* user) {
    // Response headers and trailers both arrive through this callback and land in one map; a
    // repeated name keeps its last value.
    of(user)
        .streams_[frame->hd.stream_id]
        .headers[std::string(reinterpret_cast<const char*>(name), nameLength)] =
        std::string(reinterpret_cast<const char*>(value), valueLength);
    return 0;
  }
  static int data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* bytes,
                  std::size_t length, void* user) {
    of(user).streams_[id].data.append(reinterpret_cast<const char*>(bytes), length);
    return 0;
  }
  static int close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    // The entry in streams_ stays after the close so that a test can still read it; only the
    // unsent body is dropped.
    Stream& stream = of(user).streams_[id];
    stream.closed = true;
    stream.errorCode = code;
    of(user).bodies_.erase(id);
    return 0;
  }
  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) of(user).goAway_ = frame->goaway.error_code;
    return 0;
  }
  // Hands out the body in pieces of at most `length` bytes: 40000 bytes with room for 16384 each
  // time go out as 16384, 16384 and 7232, and the last call sets EOF.
  static ssize_t body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    std::string& rest = of(user).bodies_[id];
    const std::size_t n = std::min(length, rest.size());
    std::memcpy(buffer, rest.data(), n);
    rest.erase(0, n);
    if (rest.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // EOF alone would set END_STREAM; this flag ends the data but leaves our side of the stream
      // open, as request() asks when `end` is false.
      if (source->ptr == nullptr) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }
};

RawH2Client::RawH2Client(const std::string& path,
                         std::vector<std::pair<std::int32_t, std::uint32_t>> settings) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout = {20, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, Callbacks::send);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frameReceived);
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  std::vector<nghttp2_settings_entry> entries;
  for (auto [id, value] : settings) entries.push_back({id, value});
  // nghttp2 puts the client preface ahead of this first SETTINGS frame.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  flush();
}

RawH2Client::~RawH2Client() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t RawH2Client::request(const std::string& path, std::string body, bool end,
                                  std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                             {":scheme", "http"},
                                                             {":authority", "localhost"},
                                                             {":path", path},
                                                             {"content-type", "application/grpc"},
                                                             {"te", "trailers"}};
  for (auto& f : extra) fields.push_back(std::move(f));
  std::vector<nghttp2_nv> nva;
  // Built only once `fields` is complete, since growing that vector could move the strings these
  // entries point to.
  for (const auto& [name, value] : fields) nva.push_back(field(name, value));
  nghttp2_data_provider provider;
  // Serves only as a yes or no for body(): non-null ends the stream after the body.
  provider.source.ptr = end ? this : nullptr;
  provider.read_callback = Callbacks::body;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  // The id is known only now, which is early enough: nghttp2 calls body() during a later send, not
  // while submitting. A negative id is an error code and stores nothing.
  if (id > 0) bodies_[id] = std::move(body);
  return id;
}

void RawH2Client::reset(std::int32_t streamId, std::uint32_t errorCode) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, errorCode);
}

void RawH2Client::ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

void RawH2Client::sendRaw(const std::string& bytes) {
  flush();
  if (!writeAll(fd_, bytes.data(), bytes.size())) eof_ = true;
}

bool RawH2Client::flush() { return nghttp2_session_send(session_) == 0; }

bool RawH2Client::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  while (!done() && !eof_ && std::chrono::steady_clock::now() < deadline) {
    // Each round first sends what earlier input made the session queue, such as SETTINGS and PING
    // acknowledgements.
    flush();
    pollfd p = {fd_, POLLIN, 0};
    // Waking every 50 ms lets done() and the deadline be checked while the server is silent.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buffer),
                                 static_cast<std::size_t>(n)) < 0) {
      eof_ = true;
    }
  }
  // Asked once more, because the last bytes read before a close or the deadline may have satisfied
  // it.
  return done();
}

std::string RawH2Client::grpcMessage(const std::string& serialized) {
  std::string out(5, '\0');
  const auto length = static_cast<std::uint32_t>(serialized.size());
  // Big-endian length after the zero flag byte: 300 bytes is 0x12C, giving 00 00 00 01 2C.
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
  return out + serialized;
}

std::string RawH2Client::frame(std::uint8_t type, std::uint8_t flags, std::int32_t streamId,
                               const std::string& payload) {
  std::string out(9, '\0');
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The length takes 24 bits and the stream id 32, both big-endian: type 0, flags 1, stream 3 and
  // a payload of 5 bytes start with 00 00 05 00 01 00 00 00 03.
  out[0] = static_cast<char>(length >> 16);
  out[1] = static_cast<char>(length >> 8);
  out[2] = static_cast<char>(length);
  out[3] = static_cast<char>(type);
  out[4] = static_cast<char>(flags);
  const auto id = static_cast<std::uint32_t>(streamId);
  out[5] = static_cast<char>(id >> 24);
  out[6] = static_cast<char>(id >> 16);
  out[7] = static_cast<char>(id >> 8);
  out[8] = static_cast<char>(id);
  return out + payload;
}

}  // namespace zelk::rpc::testing
