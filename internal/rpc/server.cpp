/*
 * Accepts connections, hands each call to the service its path names, and winds the whole down on
 * request. start() prepares everything on the caller's thread and launches the loop thread last.
 * While the loop runs, the connections, the call count and the draining flag belong to its thread,
 * and shutdown() reaches them by posting to the loop. Draining ends when no connection and no call
 * is left, which stops the loop and lets shutdown() join the thread.
 */
#include "internal/rpc/server.h"

#include <utility>

#include "internal/base/catch_all.h"
#include "internal/rpc/http2_call.h"
#include "internal/rpc/http2_connection.h"
#include "internal/rpc/reflection_service.h"
#include "internal/rpc/socket.h"

namespace zelk::rpc {

// The listening socket's handler: accepts what is waiting.
class Server::Listener final : public IoHandler {
 public:
  explicit Listener(Server& server) : server_(server) {}
  void onIo(unsigned) noexcept override { server_.accept(); }

 private:
  Server& server_;
};

Server::Server(Options options) : options_(std::move(options)) {}

base::Result<std::unique_ptr<Server>> Server::start(const Options& options,
                                                    std::vector<Service*> services) {
  std::unique_ptr<Server> server(new Server(options));
  std::vector<std::string> names;
  for (Service* service : services) names.emplace_back(service->fullName());
  server->reflection_ = newReflectionService(std::move(names));
  services.push_back(server->reflection_.get());
  server->services_ = std::move(services);

  base::Result<std::unique_ptr<EventLoop>> loop = EventLoop::create();
  if (!loop) return base::Error{loop.error()};
  server->loop_ = std::move(*loop);
  base::Result<int> listening = listenAt(options.address);
  if (!listening) return base::Error{listening.error()};
  server->listenFd_ = *listening;
  server->listener_ = std::make_unique<Listener>(*server);
  if (base::Status watched = server->loop_->watch(*listening, server->listener_.get(), kReadable);
      !watched) {
    closeSocket(server->listenFd_);
    return base::Error{watched.error()};
  }
  server->thread_ = std::thread([raw = server.get()] { raw->loop_->run(); });
  server->loopThreadId_ = server->thread_.get_id();
  return server;
}

Server::~Server() {
  if (!loop_) return;  // never started
  shutdown(std::chrono::system_clock::now());
  connections_.clear();
  if (listenFd_ >= 0) closeSocket(listenFd_);
}

void Server::shutdown(std::chrono::system_clock::time_point deadline) {
  // Only the first caller's deadline counts. It is turned into steady-clock time, so later changes
  // to the wall clock do not move it; a deadline 3 s in the past is clamped to now.
  std::call_once(shutdownOnce_, [&] {
    const auto left = deadline - std::chrono::system_clock::now();
    const auto at =
        EventLoop::Clock::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(
                                      std::max(left, std::chrono::system_clock::duration::zero()));
    loop_->post([this, at] { beginShutdown(at); });
  });
  // The loop thread cannot join itself.
  if (std::this_thread::get_id() == loopThreadId_) return;
  // Several threads may wait here: one joins, and the others then find the thread no longer
  // joinable.
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void Server::beginShutdown(EventLoop::Clock::time_point deadline) {
  draining_ = true;
  if (listenFd_ >= 0) {
    loop_->unwatch(listenFd_);
    closeSocket(listenFd_);
    listenFd_ = -1;
  }
  const bool cancelNow = deadline <= EventLoop::Clock::now();
  // Connections close from inside the loop below; they are destroyed later.
  for (auto& [raw, connection] : connections_) connection->goAway(cancelNow);
  if (!cancelNow) {
    loop_->runAt(deadline, [this] {
      for (auto& [raw, connection] : connections_) connection->goAway(true);
    });
  }
  // With nothing open, no connectionClosed() or callDone() would follow to stop the loop.
  stopWhenIdle();
}

void Server::stopWhenIdle() {
  if (draining_ && connections_.empty() && activeCalls_ == 0) loop_->stop();
}

void Server::accept() {
  // At most 64 in one turn, so a burst of clients cannot hold up the loop's other work.
  for (int i = 0; i < 64; ++i) {
    const int fd = acceptConnection(listenFd_);
    if (fd < 0) return;
    SSL* ssl = nullptr;
    if (options_.tls) {
      ssl = options_.tls->newSession(fd);
      if (ssl == nullptr) {
        closeSocket(fd);
        continue;
      }
    }
    Http2Host& host = *this;
    auto connection = std::make_unique<Http2Connection>(host, fd, ssl);
    Http2Connection* raw = connection.get();
    // Stored before start(), because a connection that closes itself there is later erased from
    // this map by its pointer.
    connections_.emplace(raw, std::move(connection));
    (void)raw->start();  // a connection that cannot start closes itself
  }
}

void Server::connectionClosed(Http2Connection* connection) {
  // Not now: the loop may still hold an event for it from this turn.
  loop_->post([this, connection] {
    connections_.erase(connection);
    stopWhenIdle();
  });
}

void Server::callDone() {
  --activeCalls_;
  stopWhenIdle();
}

void Server::dispatch(std::shared_ptr<Http2Call> call) {
  const std::string& path = call->method();
  const std::size_t slash = path.rfind('/');
  bool served = false;
  // "/grpc.health.v1.Health/Check" has its last slash at 22, giving the 21 characters of the
  // service name and then "Check". A path such as "/Check" or "Check" names no service and falls
  // through to UNIMPLEMENTED.
  if (slash != std::string::npos && slash > 0 && path[0] == '/') {
    const std::string_view serviceName = std::string_view(path).substr(1, slash - 1);
    const std::string_view method = std::string_view(path).substr(slash + 1);
    for (Service* service : services_) {
      if (serviceName != service->fullName()) continue;
      // An exception must not reach the loop. The service gets its own pointer to the call, so
      // ours can still finish it.
      const base::Status handled = base::catchAll([&] { served = service->serve(method, call); });
      if (!handled) {
        call->finish(Status(StatusCode::kInternal, "the server failed while starting this call"));
        return;
      }
      // The first service of that name decides; if it declines the method, no other is tried.
      break;
    }
  }
  if (!served) call->finish(Status(StatusCode::kUnimplemented, "unknown method " + path));
}

}  // namespace zelk::rpc
