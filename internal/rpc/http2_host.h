// What the HTTP/2 connections and their calls need from the server that
// owns them. Every method runs on the loop thread.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/rpc/event_loop.h"

namespace zelk::rpc {

class Http2Call;
class Http2Connection;

class Http2Host {
 public:
  virtual EventLoop& loop() = 0;
  // Largest message accepted or sent, each way.
  virtual std::size_t maxMessageSize() const = 0;
  // A call whose request headers are in, for the service that serves its
  // path. Runs in a task of its own.
  virtual void dispatch(std::shared_ptr<Http2Call> call) = 0;
  // A call's terminal event: it has ended and its last continuation has
  // been queued. Once per call, after callStarted().
  virtual void callStarted() = 0;
  virtual void callDone() = 0;
  // The connection has closed; the host may destroy it once the current
  // step has returned.
  virtual void connectionClosed(Http2Connection* connection) = 0;

 protected:
  ~Http2Host() = default;
};

}  // namespace zelk::rpc
