// A gRPC server on one event loop and one thread of its own: the loop owns
// the listening socket, every connection with its TLS and HTTP/2 session,
// and every call. See README.md beside this file for the life of a call.
//
// Every call goes, by its "/package.Service/Method" path, to the Service
// that names it; a path no service knows is answered UNIMPLEMENTED.
// Handlers run on the loop thread and must not block: work that waits goes
// to another thread, which answers through the call from there.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/result.h"
#include "internal/rpc/event_loop.h"
#include "internal/rpc/http2_host.h"
#include "internal/rpc/service.h"
#include "internal/rpc/tls_context.h"

namespace zelk::rpc {

class Server final : private Http2Host {
 public:
  struct Options {
    std::string address;                   // e.g. "unix:/tmp/plugin123"
    std::shared_ptr<TlsContext> tls;       // null: plain HTTP/2 (h2c)
    std::size_t maxMessageSize = 4 << 20;  // each way
  };

  // Starts serving `services` (not owned; they outlive the server). A server
  // reflection service for all of them (and itself) is added. An error when
  // the address cannot be listened on.
  static base::Result<std::unique_ptr<Server>> start(const Options& options,
                                                     std::vector<Service*> services);
  ~Server();  // shuts down (now) if shutdown() was not called
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refuses new calls and connections, lets the calls in flight run until
  // `deadline` and cancels the ones still running then; returns once every
  // call has ended and the loop has stopped (at once when called on the
  // loop thread). Thread-safe; later calls only wait.
  void shutdown(std::chrono::system_clock::time_point deadline);

 private:
  class Listener;
  explicit Server(Options options);

  // Http2Host.
  EventLoop& loop() override { return *loop_; }
  std::size_t maxMessageSize() const override { return options_.maxMessageSize; }
  void dispatch(std::shared_ptr<Http2Call> call) override;
  void callStarted() override { ++activeCalls_; }
  void callDone() override;
  void connectionClosed(Http2Connection* connection) override;

  void accept();
  void beginShutdown(EventLoop::Clock::time_point deadline);
  void stopWhenIdle();

  Options options_;
  std::unique_ptr<Service> reflection_;
  std::vector<Service*> services_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<Listener> listener_;
  int listenFd_ = -1;
  // The loop thread's.
  std::unordered_map<Http2Connection*, std::unique_ptr<Http2Connection>> connections_;
  std::size_t activeCalls_ = 0;
  bool draining_ = false;

  std::thread thread_;
  // thread_'s id, fixed before start() returns: shutdown() asks it without
  // racing a join (the loop's own idea of its thread is the creator's until
  // the loop runs).
  std::thread::id loopThreadId_;
  std::once_flag shutdownOnce_;
  std::mutex joinMutex_;
};

}  // namespace zelk::rpc
