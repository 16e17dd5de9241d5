/*
 * Answers HTTP/1.1 requests with whatever a handler returns, over plain TCP or TLS, and keeps a
 * record of them. The accept loop passes a connection to Impl::serve, which reads a request,
 * records it, calls the handler and gives the reply to sendReply; that writes it or acts out its
 * fault and says whether the connection goes on. Connections and test code share the record, the
 * stall count and the stop flag under one mutex and one condition variable. BlockedListener stands
 * apart: it never accepts, so that new connections hang.
 */
#include "internal/httpclient/testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/base/ascii.h"
#include "internal/httpclient/testing/accept_loop.h"
#include "internal/httpclient/testing/socket_io.h"

namespace zelk::httpclient::testing {

// Returns the first match. A missing header and an empty one both give ""; hasHeader tells them
// apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalsIgnoringAsciiCase(key, name)) {
      return value;
    }
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::equalsIgnoringAsciiCase(h.first, name); });
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

namespace {

const char* reasonPhrase(int status) {
  static const std::map<int, const char*> kReasons = {{200, "OK"},
                                                      {201, "Created"},
                                                      {204, "No Content"},
                                                      {300, "Multiple Choices"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {304, "Not Modified"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {500, "Internal Server Error"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"}};
  auto it = kReasons.find(status);
  // Any other status still gets a phrase, since clients go by the number.
  return it == kReasons.end() ? "Status" : it->second;
}

std::string gzipCompress(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case for this input, so a single deflate call with Z_FINISH can
  // complete the stream. The string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool hasHeader(const HeaderList& headers, const char* name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::equalsIgnoringAsciiCase(h.first, name); });
}

// Parses a request head; false when malformed.
bool parseHead(const std::string& head, RecordedRequest& request) {
  auto lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // The target is what lies between the first and the last space: "GET /a?x=1 HTTP/1.1" gives the
  // target "/a?x=1", the path "/a" and the query "x=1". A line with fewer than two spaces is
  // malformed.
  auto firstSpace = line.find(' ');
  auto lastSpace = line.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) {
    return false;
  }
  request.method = line.substr(0, firstSpace);
  request.target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  auto question = request.target.find('?');
  // Without a '?' the position is npos, and substr takes the whole target as the path.
  request.path = request.target.substr(0, question);
  request.rawQuery = question == std::string::npos ? "" : request.target.substr(question + 1);
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // An empty line ends the headers.
    if (end == std::string::npos || end == pos) {
      break;
    }
    std::string field = head.substr(pos, end - pos);
    auto colon = field.find(':');
    // A line without a colon is skipped and does not make the request malformed.
    if (colon != std::string::npos) {
      std::string value = field.substr(colon + 1);
      auto first = value.find_first_not_of(" \t");
      auto last = value.find_last_not_of(" \t");
      // Blanks around the value are not part of it; a value of blanks alone becomes "".
      value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
      request.headers.emplace_back(field.substr(0, colon), value);
    }
    pos = end + 2;
  }
  return true;
}

// The index is registered once per process, on first use, and shared by all servers; initialising
// a local static is thread-safe.
int alpnIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int alpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outLength,
               const unsigned char* in, unsigned int inLength, void*) {
  std::string offered;
  bool http11 = false;
  for (unsigned int i = 0; i < inLength;) {
    unsigned int length = in[i];
    std::string name(reinterpret_cast<const char*>(in + i + 1), length);
    if (name == "http/1.1") {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(length);
      http11 = true;
    }
    offered += offered.empty() ? name : "," + name;
    i += length + 1;
  }
  // Points to the `alpn` string in serve(), attached by acceptTls before the handshake.
  auto* stored = static_cast<std::string*>(SSL_get_ex_data(ssl, alpnIndex()));
  if (stored != nullptr) {
    *stored = offered;
  }
  return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// The mutex guards stopping, releaseGeneration, stalled and requests. The handler, sslCtx and
// silent are set before the loop starts and then read without it.
struct TestServer::Impl {
  Handler handler;
  SSL_CTX* sslCtx = nullptr;
  bool silent = false;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  // A counter instead of a flag: a stall remembers the value it began with, so a release frees the
  // stalls of that moment and not later ones, and nothing has to be reset.
  std::uint64_t releaseGeneration = 0;
  int stalled = 0;
  std::vector<RecordedRequest> requests;
  AcceptLoop loop;  // last: its threads use the members above

  void serve(Stream& stream, int connection);
  // Blocks until released, stopping, or the client closed `fd`.
  void stall(int fd);
  bool sendReply(Stream& stream, const RecordedRequest& request, Reply reply, bool& keepAlive);
};

// Wakes every 10 ms, because a client closing its end does not signal the condition variable. The
// count is raised under the lock and announced, which is what waitForStalls waits for.
void TestServer::Impl::stall(int fd) {
  std::unique_lock lock(mutex);
  auto generation = releaseGeneration;
  ++stalled;
  changed.notify_all();
  for (;;) {
    if (changed.wait_for(lock, std::chrono::milliseconds(10),
                         [&] { return stopping || releaseGeneration != generation; })) {
      break;
    }
    // The client went away: nothing left to stall.
    pollfd peer{fd, POLLRDHUP, 0};
    // A timeout of 0 makes this a mere look, so the mutex is not held for long. POLLRDHUP also
    // reports a client that has closed only its sending side.
    if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      break;
    }
  }
  --stalled;
}

// Runs one connection from handshake to end, one request after another. A failed handshake leaves
// keepAlive false, so no request is read.
void TestServer::Impl::serve(Stream& stream, int connection) {
  // Pieces of a reply go out as they are written; otherwise the system could merge them and blur
  // the pieceSize and pause of a Reply.
  int one = 1;
  ::setsockopt(stream.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (silent) {
    // Hold the connection open, unread, until the server stops.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
    return;
  }
  std::string alpn;
  bool ok = true;
  if (sslCtx != nullptr) {
    // The ALPN callback stores the client's offer in `alpn`.
    ok = stream.acceptTls(sslCtx, alpnIndex(), &alpn);
  }
  bool keepAlive = ok;
  while (keepAlive) {
    std::string head;
    if (!stream.readHead(head)) {
      break;
    }
    RecordedRequest request;
    if (!parseHead(head, request)) {
      stream.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    std::string length = request.header("Content-Length");
    // The body has to be consumed before the next round, or its bytes would be read as the next
    // request head.
    if (!length.empty() && !stream.readExact(std::stoul(length), request.body)) {
      break;
    }
    request.connection = connection;
    request.alpnOffered = alpn;
    // Cleared before the reply is sent, so that sendReply announces the close; the loop then ends
    // after this reply.
    if (base::equalsIgnoringAsciiCase(request.header("Connection"), "close")) {
      keepAlive = false;
    }
    {
      // Recorded before the handler runs, so waitForRequests can return while the answer is still
      // outstanding, and a request that gets a fault counts too. The lock is released first, so a
      // handler may call requests() on this server without a deadlock.
      std::lock_guard lock(mutex);
      requests.push_back(request);
      changed.notify_all();
    }
    Reply reply = handler ? handler(request) : Reply::text(200, "ok");
    if (!sendReply(stream, request, std::move(reply), keepAlive)) {
      break;
    }
  }
}

// True means that the reply is complete and the connection may carry another request. `keepAlive`
// is only read here, to decide on the Connection header.
bool TestServer::Impl::sendReply(Stream& stream, const RecordedRequest& request, Reply reply,
                                 bool& keepAlive) {
  if (reply.fault == Fault::kStallBeforeHeaders) {
    stall(stream.fd());
    return false;
  }
  if (reply.fault == Fault::kResetBeforeHeaders) {
    stream.reset();
    return false;
  }
  if (reply.fault == Fault::kCloseBeforeHeaders) {
    return false;
  }
  // Compression comes first, so Content-Length, pieceSize and faultAfterBytes all count compressed
  // bytes.
  std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out += name + ": " + value + "\r\n";
  }
  if (reply.gzip && !hasHeader(reply.headers, "Content-Encoding")) {
    out += "Content-Encoding: gzip\r\n";
  }
  // Clients expect no body with these, and bytes sent anyway would be taken for the start of the
  // next reply. The faults after the body do not take place for them either.
  bool noBody = reply.status == 204 || reply.status == 304 || request.method == "HEAD";
  // A length given by the handler is sent as it is, even if it does not match the body. With
  // Transfer-Encoding the handler must supply a body already in chunks, as nothing here frames it.
  if (!noBody && !hasHeader(reply.headers, "Content-Length") &&
      !hasHeader(reply.headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (!stream.writeAll(out)) {
    return false;
  }
  if (noBody) {
    return true;
  }
  bool bodyFault = reply.fault == Fault::kStallAfterBody || reply.fault == Fault::kResetAfterBody ||
                   reply.fault == Fault::kCloseAfterBody;
  std::string_view toSend = body;
  if (bodyFault) {
    // Content-Length above still gives the full size: with a body of 100 bytes and a fault after
    // 10, the client is promised 100 and gets 10.
    toSend = toSend.substr(0, std::min(reply.faultAfterBytes, body.size()));
  }
  // Size 0 means one write. A body of 10 with pieces of 4 goes out as 4, 4 and 2, with a pause
  // after the first two.
  std::size_t piece = reply.pieceSize == 0 ? toSend.size() : reply.pieceSize;
  while (!toSend.empty()) {
    std::size_t n = std::min(piece, toSend.size());
    if (!stream.writeAll(toSend.substr(0, n))) {
      return false;
    }
    toSend.remove_prefix(n);
    if (!toSend.empty() && reply.pause.count() > 0) {
      std::unique_lock lock(mutex);
      // Waiting on the condition variable instead of sleeping lets the destructor cut a long pause
      // short.
      if (changed.wait_for(lock, reply.pause, [&] { return stopping; })) {
        return false;
      }
    }
  }
  // False makes serve() leave its loop, which is all that kCloseAfterBody needs.
  switch (reply.fault) {
    case Fault::kStallAfterBody:
      stall(stream.fd());
      return false;
    case Fault::kResetAfterBody:
      stream.reset();
      return false;
    case Fault::kCloseAfterBody:
      return false;
    default:
      return true;
  }
}

TestServer::TestServer(Handler handler) : TestServer(std::move(handler), Options()) {}

// TLS is used only if both a certificate and a key are given. If setting it up fails, error_ is
// set and the loop is never started, so the port stays unassigned.
TestServer::TestServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>()), address_(options.address) {
  impl_->handler = std::move(handler);
  impl_->silent = options.silent;
  if (!options.certFile.empty() && !options.keyFile.empty()) {
    tls_ = true;
    impl_->sslCtx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->sslCtx, options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->sslCtx, options.keyFile.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      error_ = "cannot load the TLS certificate or key";
      return;
    }
    if (base::Status limited = limitTls(impl_->sslCtx, options.tlsMinVersion, options.tlsMaxVersion,
                                        options.tlsCiphers);
        !limited) {
      error_ = limited.error();
      return;
    }
    SSL_CTX_set_alpn_select_cb(impl_->sslCtx, alpnSelect, nullptr);
  }
  // Started last, because connections use the handler and the TLS context at once. The raw pointer
  // stays valid: the destructor stops the loop before impl_ is released.
  const base::Status started = impl_->loop.start(
      options.address,
      [impl = impl_.get()](Stream& stream, int connection) { impl->serve(stream, connection); });
  port_ = impl_->loop.port();
  error_ = started.error();
}

// The flag has to be set before the loop is stopped: a silent connection waits for nothing else
// and would never return. The TLS context is freed last, when no connection needs it any more.
TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->loop.stop();
  if (impl_->sslCtx != nullptr) {
    SSL_CTX_free(impl_->sslCtx);
  }
}

std::string TestServer::hostPort() const {
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8080
  // gives "[::1]:8080".
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return host + ":" + std::to_string(port_);
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + hostPort() + path;
}

// Names the server by another host, such as a second loopback name, at the same port. `host` is
// inserted unchanged, so an IPv6 address must come with its brackets.
std::string TestServer::urlFor(const std::string& host, const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy made under the lock, so the caller can go through it while connections add more.
  return impl_->requests;
}

std::size_t TestServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

int TestServer::connectionCount() const { return impl_->loop.acceptedCount(); }

int TestServer::openConnectionCount() const { return impl_->loop.openCount(); }

bool TestServer::waitForOpenConnections(int count, std::chrono::milliseconds timeout) {
  return impl_->loop.waitForOpen(count, timeout);
}

int TestServer::stalledCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalled;
}

// Counts the connections stalled right now, not all that ever were; one that has been released or
// given up by its client no longer counts.
bool TestServer::waitForStalls(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalled >= count; });
}

// Counts from the start of the server, so it returns at once if that many have already come. False
// means the timeout passed first.
bool TestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// The connections let go get no answer: sendReply returns false after a stall, and serve() ends
// them.
void TestServer::releaseStalls() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->releaseGeneration;
  impl_->changed.notify_all();
}

BlockedListener::BlockedListener() {
  base::Result<Listener> listener = listenOn("127.0.0.1", 0);
  if (!listener) {
    error_ = listener.error();
    return;
  }
  listenFd_ = listener->fd;
  port_ = listener->port;
  // With a backlog of 0 the queue holds one connection; a few fillers make
  // sure it is full, so later SYNs are dropped.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a blocking connect would itself hang once the queue is full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Kept open until the destructor, so that the fillers go on occupying the queue.
    fillers_.push_back(fd);
  }
  // Give the handshakes of the fillers a moment to land in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlockedListener::~BlockedListener() {
  for (int fd : fillers_) {
    ::close(fd);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
}

std::string BlockedListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace zelk::httpclient::testing
