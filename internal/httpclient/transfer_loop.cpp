#include "internal/httpclient/transfer_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/catch_all.h"

namespace zelk::httpclient {

// Stale idle connections a transfer may meet before it asks for a new one.
constexpr int kMaxStaleRetries = 3;

struct TransferLoop::Transfer {
  TransferLoop* loop = nullptr;
  CURL* easy = nullptr;
  std::string poolKey;
  Connect connect = Connect::kPlain;
  Callback done;
  // Dropped before the transfer is freed: waits for a cancel callback
  // running on another thread, which uses the transfer.
  base::Context::Registration registration;
  // Loop thread only.
  bool newSocket = false;                  // this transfer opened a connection
  bool ready = false;                      // its connection is set up (TLS included)
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection it uses, once ready
  std::uint64_t socketId = 0;
  std::vector<std::pair<curl_socket_t, std::uint64_t>> opened;  // sockets it made
  std::optional<Clock::time_point> tcpConnectedAt;
  std::optional<Clock::time_point> tunnelAt;  // the proxy answered CONNECT with 200
  bool staleConnection = false;               // refused in PREREQ: to be run again
  int staleRetries = 0;
  bool handshakeTimedOut = false;
  std::optional<std::uint32_t> streamId;
  std::optional<GoAway> goaway;
  int refusedStreams = 0;
  std::string lastStatusLine;
  int socketError = 0;
  // Guarded by mutex_.
  bool cancelRequested = false;
};

namespace {

// An idle HTTP/1 connection must have nothing to read: bytes there are an
// answer to no request (a duplicated response, a 408), and an end of stream
// or an error means the server has gone. poll() tells all three without
// taking anything off the socket.
bool idleConnectionIsStale(curl_socket_t fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// One end of a TCP connection, as bytes comparable across the ways curl
// and the kernel write it.
std::optional<Endpoint> endpointOf(const char* ip, int port) {
  Endpoint endpoint;
  endpoint.port = port;
  if (ip == nullptr) return std::nullopt;
  if (::inet_pton(AF_INET, ip, endpoint.address.data()) == 1) {
    endpoint.family = AF_INET;
    return endpoint;
  }
  if (::inet_pton(AF_INET6, ip, endpoint.address.data()) == 1) {
    endpoint.family = AF_INET6;
    return endpoint;
  }
  return std::nullopt;
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& address) {
  Endpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.family = AF_INET;
    endpoint.port = ntohs(in.sin_port);
    std::memcpy(endpoint.address.data(), &in.sin_addr, sizeof in.sin_addr);
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.family = AF_INET6;
    endpoint.port = ntohs(in6.sin6_port);
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    return endpoint;
  }
  return std::nullopt;
}

// Both ends of a connected socket; false while it is not connected.
bool endpointsOf(int fd, Endpoint& local, Endpoint& remote) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  std::optional<Endpoint> ours = endpointOf(address);
  length = sizeof address;
  if (!ours || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  std::optional<Endpoint> theirs = endpointOf(address);
  if (!theirs) return false;
  local = *ours;
  remote = *theirs;
  return true;
}

}  // namespace

int TransferLoop::onSocketOpened(void* data, curl_socket_t fd, curlsocktype purpose) noexcept {
  auto* transfer = static_cast<Transfer*>(data);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    try {
      TransferLoop* loop = transfer->loop;
      std::uint64_t id = loop->nextSocketId_++;
      loop->sockets_[fd] = Socket{transfer->poolKey, id};
      transfer->opened.emplace_back(fd, id);
      transfer->newSocket = true;
    } catch (...) {
      return CURL_SOCKOPT_ERROR;
    }
  }
  return CURL_SOCKOPT_OK;
}

int TransferLoop::onConnectionReady(void* data, char* remoteIp, char* localIp, int remotePort,
                                    int localPort) noexcept {
  auto* transfer = static_cast<Transfer*>(data);
  transfer->ready = true;
  // curl names the connection only by its addresses here. Both ends
  // together tell which of our sockets it is: the kernel reuses a local
  // port for connections to different destinations.
  const std::optional<Endpoint> local = endpointOf(localIp, localPort);
  const std::optional<Endpoint> remote = endpointOf(remoteIp, remotePort);
  if (!local || !remote) {
    return CURL_PREREQFUNC_OK;
  }
  for (auto& [fd, socket] : transfer->loop->sockets_) {
    if (!socket.addressed) {
      socket.addressed = endpointsOf(fd, socket.local, socket.remote);
      if (!socket.addressed) continue;
    }
    if (socket.local != *local || socket.remote != *remote) {
      continue;
    }
    const bool reusedIdle = socket.users == 0 && !socket.multiplexed &&
                            std::none_of(transfer->opened.begin(), transfer->opened.end(),
                                         [fd = fd](const auto& o) { return o.first == fd; });
    if (reusedIdle && (socket.retired || idleConnectionIsStale(fd))) {
      // Nothing was sent yet: close this connection and run the transfer
      // again, on another one.
      ::shutdown(fd, SHUT_RDWR);
      socket.retired = true;
      transfer->staleConnection = true;
      return CURL_PREREQFUNC_ABORT;
    }
    transfer->socket = fd;
    transfer->socketId = socket.id;
    ++socket.users;
    socket.idle = false;
    break;
  }
  return CURL_PREREQFUNC_OK;
}

int TransferLoop::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) noexcept {
  auto* transfer = static_cast<Transfer*>(self);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_IN && line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
      transfer->lastStatusLine.assign(line.substr(0, 256));
    } catch (...) {
    }
    return 0;
  }
  if (type != CURLINFO_TEXT) {
    return 0;  // other headers (the request's hold the token) and data: never looked at
  }
  if (auto id = streamIdFromInfo(line)) {
    transfer->streamId = id;
    transfer->goaway.reset();  // a new attempt
  } else if (isRefusedStreamRetryInfo(line)) {
    ++transfer->refusedStreams;
  } else if (auto goaway = goAwayFromInfo(line)) {
    transfer->goaway = goaway;
    // Told to whichever transfer was reading: it is news for every
    // transfer on that connection.
    if (transfer->socket != CURL_SOCKET_BAD) {
      for (Transfer* other : transfer->loop->active_) {
        if (other->socket == transfer->socket && other->socketId == transfer->socketId) {
          other->goaway = goaway;
        }
      }
    }
  }
  return 0;
}

int TransferLoop::onSocketClosed(void* data, curl_socket_t fd) noexcept {
  static_cast<TransferLoop*>(data)->sockets_.erase(fd);
  return ::close(fd);
}

curl_socket_t TransferLoop::onOpenSocket(void* data, curlsocktype,
                                         curl_sockaddr* address) noexcept {
  if (data == nullptr) {
    return CURL_SOCKET_BAD;  // the sweeper: it never connects
  }
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // curl keeps only that connecting failed; the cause is kept here (for the
  // last address tried).
  static_cast<Transfer*>(data)->socketError = fd == CURL_SOCKET_BAD ? errno : 0;
  return fd;
}

void TransferLoop::release(Transfer* transfer) {
  auto it = sockets_.find(transfer->socket);
  if (it == sockets_.end() || it->second.id != transfer->socketId) {
    return;
  }
  long version = 0;
  if (curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      version >= CURL_HTTP_VERSION_2_0) {
    it->second.multiplexed = true;  // frames may come at any time
  }
  if (--it->second.users > 0) {
    return;
  }
  it->second.idle = true;
  it->second.idleSince = Clock::now();
  pruneKeys_.insert(it->second.poolKey);
}

void TransferLoop::pruneIdle() {
  // A transfer that is not ready yet may have just picked one of the idle
  // connections (curl tells only later, in PREREQ): leave its host alone.
  std::set<std::string> connecting;
  for (Transfer* transfer : active_) {
    if (!transfer->ready) {
      connecting.insert(transfer->poolKey);
    }
  }
  for (auto key = pruneKeys_.begin(); key != pruneKeys_.end();) {
    if (connecting.count(*key) > 0) {
      ++key;
      continue;
    }
    pruneIdle(*key);
    key = pruneKeys_.erase(key);
  }
}

void TransferLoop::pruneIdle(const std::string& key) {
  {
    std::vector<std::map<curl_socket_t, Socket>::iterator> idle;
    for (auto s = sockets_.begin(); s != sockets_.end(); ++s) {
      if (s->second.poolKey == key && s->second.idle && !s->second.retired) {
        idle.push_back(s);
      }
    }
    if (idle.size() <= static_cast<std::size_t>(limits_.maxIdlePerHost)) {
      return;
    }
    std::sort(idle.begin(), idle.end(),
              [](auto a, auto b) { return a->second.idleSince < b->second.idleSince; });
    for (std::size_t i = 0; i + limits_.maxIdlePerHost < idle.size(); ++i) {
      ::shutdown(idle[i]->first, SHUT_RDWR);
      idle[i]->second.retired = true;
      fruitlessSweeps_ = 0;
    }
  }
}

std::chrono::milliseconds TransferLoop::retireExpired() {
  auto wait = std::chrono::milliseconds(1000);
  const auto now = Clock::now();
  for (auto& [fd, socket] : sockets_) {
    if (!socket.idle || socket.retired) continue;
    const auto end = socket.idleSince + limits_.maxIdleTime;
    if (now < end) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(end - now));
      continue;
    }
    // A transfer being set up for this destination may be about to take it.
    const std::string& key = socket.poolKey;
    const bool wanted = std::any_of(active_.begin(), active_.end(),
                                    [&key](Transfer* t) { return !t->ready && t->poolKey == key; });
    if (wanted) continue;
    ::shutdown(fd, SHUT_RDWR);
    socket.retired = true;
    fruitlessSweeps_ = 0;
  }
  return wait;
}

void TransferLoop::sweepIfDue() {
  // curl skips its search for dead connections within a second of the last.
  constexpr auto kSpacing = std::chrono::milliseconds(1100);
  constexpr int kMaxFruitlessSweeps = 3;
  if (sweeping_ || fruitlessSweeps_ >= kMaxFruitlessSweeps || sweeper_ == nullptr) return;
  const auto retired = std::count_if(sockets_.begin(), sockets_.end(),
                                     [](const auto& s) { return s.second.retired; });
  if (retired == 0 || Clock::now() < lastSweep_ + kSpacing) return;
  if (curl_multi_add_handle(multi_, sweeper_) == CURLM_OK) {
    sweeping_ = true;
    retiredBeforeSweep_ = static_cast<std::size_t>(retired);
  }
}

void TransferLoop::swept() {
  curl_multi_remove_handle(multi_, sweeper_);
  sweeping_ = false;
  lastSweep_ = Clock::now();
  const auto retired = std::count_if(sockets_.begin(), sockets_.end(),
                                     [](const auto& s) { return s.second.retired; });
  if (static_cast<std::size_t>(retired) >= retiredBeforeSweep_) {
    ++fruitlessSweeps_;
  }
}

namespace {
// The loop whose thread this is, if any.
thread_local const TransferLoop* currentLoop = nullptr;
}  // namespace

TransferLoop::TransferLoop(Limits limits) : limits_(limits) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits_.maxIdleConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wakeFd_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onWatch);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Fails at once, after curl has looked for dead connections: at an
  // address that nothing is dialled at, without a socket.
  sweeper_ = curl_easy_init();
  if (sweeper_ != nullptr) {
    curl_easy_setopt(sweeper_, CURLOPT_URL, "http://127.0.0.1:9/");
    curl_easy_setopt(sweeper_, CURLOPT_PROXY, "");
    curl_easy_setopt(sweeper_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(sweeper_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(sweeper_, CURLOPT_MAXAGE_CONN, static_cast<long>(limits_.maxIdleTime.count()));
    curl_easy_setopt(sweeper_, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(sweeper_, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(sweeper_, CURLOPT_PRIVATE, nullptr);
  }
  thread_ = std::thread([this] {
    currentLoop = this;
    // A write to a peer that has gone fails with EPIPE rather than ending
    // the process: curl marks its own sends MSG_NOSIGNAL, but what it
    // links (OpenSSL, c-ares) may write to a socket too. The signal is
    // directed at the writing thread, which keeps it blocked for good.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (!base::catchAll([this] { loop(); })) {
      failAll();  // out of memory
    }
  });
}

void TransferLoop::failAll() noexcept {
  std::vector<Transfer*> incoming;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    failed_ = true;
    incoming.swap(incoming_);
  }
  if (sweeping_) {
    curl_multi_remove_handle(multi_, sweeper_);
    sweeping_ = false;
  }
  auto fail = [this](Transfer* transfer) noexcept {
    // Harmless for a transfer that never got into the multi handle.
    curl_multi_remove_handle(multi_, transfer->easy);
    std::unique_ptr<Transfer> owned(transfer);
    owned->registration = {};
    Callback callback = std::move(owned->done);
    owned.reset();
    (void)base::catchAll([&] { callback({Outcome::kLoopFailed, CURLE_OK}); });
  };
  // A transfer is in one of these at a time.
  for (auto& entry : ended_) fail(entry.first);
  ended_.clear();
  for (Transfer* transfer : active_) fail(transfer);
  active_.clear();
  for (Transfer* transfer : incoming) fail(transfer);
}

TransferLoop::~TransferLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeUp();
  thread_.join();
  curl_multi_cleanup(multi_);
  if (sweeper_ != nullptr) curl_easy_cleanup(sweeper_);
  ::close(epoll_);
  ::close(wakeFd_);
}

void TransferLoop::wakeUp() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

int TransferLoop::onWatch(CURL*, curl_socket_t fd, int what, void* self, void* watched) noexcept {
  auto* loop = static_cast<TransferLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event event{};
  event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  event.data.fd = fd;
  if (watched != nullptr) {
    epoll_ctl(loop->epoll_, EPOLL_CTL_MOD, fd, &event);
    return 0;
  }
  // curl hands the mark back with the socket's next change; it forgets it
  // once the socket is removed.
  epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, fd, &event);
  curl_multi_assign(loop->multi_, fd, loop);
  return 0;
}

int TransferLoop::onTimer(CURLM*, long timeoutMs, void* self) noexcept {
  auto* loop = static_cast<TransferLoop*>(self);
  if (timeoutMs < 0) {
    loop->timerDue_.reset();
  } else {
    loop->timerDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void TransferLoop::drive() {
  int running = 0;
  // curl's callbacks never add to ready_: only wait() does.
  for (const auto& [fd, bits] : ready_) {
    curl_multi_socket_action(multi_, fd, bits, &running);
  }
  ready_.clear();
  if (timerDue_ && *timerDue_ <= Clock::now()) {
    timerDue_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void TransferLoop::wait(std::chrono::milliseconds limit) {
  if (timerDue_) {
    const auto untilTimer = std::chrono::ceil<std::chrono::milliseconds>(*timerDue_ - Clock::now());
    limit = std::max(std::chrono::milliseconds(0), std::min(limit, untilTimer));
  }
  epoll_event events[32];
  const int n = epoll_wait(epoll_, events, 32, static_cast<int>(limit.count()));
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == wakeFd_) {
      std::uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
      continue;
    }
    int bits = 0;
    if (events[i].events & EPOLLIN) bits |= CURL_CSELECT_IN;
    if (events[i].events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR | CURL_CSELECT_IN;
    const curl_socket_t fd = events[i].data.fd;
    ready_.emplace_back(fd, bits);
  }
}

bool TransferLoop::onLoopThread() const { return currentLoop == this; }

void TransferLoop::start(CURL* easy, const std::string& poolKey, Connect connect,
                         const base::Context& ctx, Callback done) {
  auto transfer = std::make_unique<Transfer>();
  transfer->loop = this;
  transfer->easy = easy;
  transfer->poolKey = poolKey;
  transfer->connect = connect;
  transfer->done = std::move(done);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnectionReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  // What the debug callback reads comes only over TLS (HTTP/2, a tunnel's
  // CONNECT answer); plain HTTP is spared the formatting of curl's lines.
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_VERBOSE, connect == Connect::kPlain ? 0L : 1L);
  // Kept by the connection, which may outlive this transfer.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onSocketClosed);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  // Registered before the loop can see the transfer; an already cancelled
  // context runs the callback here and leaves the registration empty.
  transfer->registration = ctx.onCancel([this, t = transfer.get()] { cancel(t); });
  const bool fromLoop = onLoopThread();
  {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      // Past the loop's end: there is no loop thread to report on.
      const Outcome outcome = failed_ ? Outcome::kLoopFailed : Outcome::kCancelled;
      lock.unlock();
      transfer->registration = {};
      Callback callback = std::move(transfer->done);
      transfer.reset();
      (void)base::catchAll([&] { callback({outcome, CURLE_OK}); });
      return;
    }
    incoming_.push_back(transfer.get());
  }
  transfer.release();
  // The loop looks at incoming_ again after its callbacks return.
  if (!fromLoop) {
    wakeUp();
  }
}

void TransferLoop::cancel(Transfer* transfer) {
  {
    std::lock_guard lock(mutex_);
    transfer->cancelRequested = true;
  }
  wakeUp();
}

void TransferLoop::intake(Ended& ended) {
  // Room first: past this point a transfer is moved without allocating, so
  // it is never in two places when memory runs out.
  active_.reserve(active_.size() + incoming_.size());
  ended.reserve(ended.size() + incoming_.size());
  for (Transfer* transfer : incoming_) {
    if (transfer->cancelRequested || stopping_) {
      ended.emplace_back(transfer, Finished{Outcome::kCancelled, CURLE_OK});
      continue;
    }
    curl_multi_add_handle(multi_, transfer->easy);
    active_.push_back(transfer);
  }
  incoming_.clear();
}

void TransferLoop::complete(Ended& ended) {
  for (auto& entry : ended) {
    std::unique_ptr<Transfer> owned(entry.first);
    Finished& result = entry.second;
    // Outside mutex_, which a running cancel callback takes.
    owned->registration = {};
    result.streamId = owned->streamId;
    result.goaway = std::move(owned->goaway);
    result.refusedStreams = owned->refusedStreams;
    result.lastStatusLine = std::move(owned->lastStatusLine);
    result.socketError = owned->socketError;
    Callback callback = std::move(owned->done);
    owned.reset();
    (void)base::catchAll([&] { callback(std::move(result)); });
  }
  ended.clear();
}

std::chrono::milliseconds TransferLoop::checkHandshakes() {
  auto wait = std::chrono::milliseconds(1000);
  auto now = Clock::now();
  for (Transfer* transfer : active_) {
    if (transfer->connect == Connect::kPlain || !transfer->newSocket || transfer->ready) {
      continue;
    }
    // Through a proxy, the handshake with the server starts once the
    // proxy has answered CONNECT; waiting for that answer is no handshake.
    if (transfer->connect == Connect::kTunnelTls || transfer->connect == Connect::kTlsProxy) {
      long connectCode = 0;
      if (!transfer->tunnelAt &&
          curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
          connectCode == 200) {
        transfer->tunnelAt = now;
      }
      if (transfer->tunnelAt) {
        auto deadline = *transfer->tunnelAt + limits_.tlsHandshakeTimeout;
        if (now >= deadline) {
          transfer->cancelRequested = true;
          transfer->handshakeTimedOut = true;
          continue;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        continue;
      }
      wait = std::min(wait, std::chrono::milliseconds(50));  // to see the tunnel soon
      // Through a plain proxy nothing is handshaken yet; an HTTPS proxy's
      // own handshake is timed below.
      if (transfer->connect == Connect::kTunnelTls) continue;
    }
    // The handshake starts once TCP is connected; curl's own connect time
    // includes the handshake, so the socket itself is asked.
    if (!transfer->tcpConnectedAt) {
      for (auto [fd, id] : transfer->opened) {
        auto it = sockets_.find(fd);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (it != sockets_.end() && it->second.id == id &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
          transfer->tcpConnectedAt = now;
          break;
        }
      }
      if (!transfer->tcpConnectedAt) {
        continue;
      }
    }
    auto deadline = *transfer->tcpConnectedAt + limits_.tlsHandshakeTimeout;
    if (now >= deadline) {
      transfer->cancelRequested = true;  // ended below, as a handshake timeout
      transfer->handshakeTimedOut = true;
      continue;
    }
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  return wait;
}

void TransferLoop::loop() {
  Ended& ended = ended_;
  std::vector<std::pair<Transfer*, CURLcode>> messages;
  std::unique_lock lock(mutex_);
  for (;;) {
    intake(ended);
    // Cancelled transfers (and, when stopping, all) leave the multi handle.
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer* transfer = *it;
      if (!transfer->cancelRequested && !stopping_) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi_, transfer->easy);
      release(transfer);
      ended.emplace_back(transfer,
                         Finished{transfer->handshakeTimedOut ? Outcome::kTlsHandshakeTimeout
                                                              : Outcome::kCancelled,
                                  CURLE_OK});
      it = active_.erase(it);
    }
    if (stopping_ && sweeping_) {
      curl_multi_remove_handle(multi_, sweeper_);
      sweeping_ = false;
    }
    const bool stopping = stopping_;
    if (stopping && ended.empty()) {
      stopped_ = true;
      return;
    }
    lock.unlock();
    // Their callbacks may start more; those are taken in next round.
    complete(ended);
    if (stopping) {
      lock.lock();
      continue;
    }

    drive();
    // Connections that went idle before this round and were not picked up
    // by a transfer in it are over the limit for good.
    pruneIdle();
    messages.clear();
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      if (message->easy_handle == sweeper_) {
        swept();
        continue;
      }
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      messages.emplace_back(transfer, message->data.result);
    }
    for (auto& [transfer, code] : messages) {
      curl_multi_remove_handle(multi_, transfer->easy);
      release(transfer);
    }
    for (auto& [transfer, code] : messages) {
      // Transfers refused a stale connection start over; after a few
      // refusals they ask for a new connection.
      if (transfer->staleConnection) {
        transfer->staleConnection = false;
        transfer->newSocket = false;
        transfer->ready = false;
        transfer->socket = CURL_SOCKET_BAD;
        transfer->socketId = 0;
        transfer->opened.clear();
        transfer->tcpConnectedAt.reset();
        transfer->tunnelAt.reset();
        if (++transfer->staleRetries > kMaxStaleRetries) {
          curl_easy_setopt(transfer->easy, CURLOPT_FRESH_CONNECT, 1L);
        }
        curl_multi_add_handle(multi_, transfer->easy);
        continue;
      }
      ended.emplace_back(transfer, Finished{Outcome::kFinished, code});
      active_.erase(std::find(active_.begin(), active_.end(), transfer));
    }
    complete(ended);

    // Idle connections past their time are shut down, and those shut down
    // are closed.
    auto wait = retireExpired();
    sweepIfDue();
    if (!sweeping_ && fruitlessSweeps_ < 3 &&
        std::any_of(sockets_.begin(), sockets_.end(),
                    [](const auto& s) { return s.second.retired; })) {
      wait = std::min(wait, std::chrono::milliseconds(100));
    }

    lock.lock();
    wait = std::min(wait, checkHandshakes());
    if (!pruneKeys_.empty()) {
      wait = std::min(wait, std::chrono::milliseconds(50));  // soon, once things are quiet
    }
    // Transfers started by the callbacks above come without a wakeup.
    bool pending =
        !incoming_.empty() || stopping_ ||
        std::any_of(active_.begin(), active_.end(), [](Transfer* t) { return t->cancelRequested; });
    if (pending) {
      continue;
    }
    lock.unlock();
    this->wait(wait);
    lock.lock();
  }
}

}  // namespace zelk::httpclient
