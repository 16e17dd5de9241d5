// Typed helpers over ServerCall for the common shapes: a unary call, a call
// answered with one streamed message, a client stream read to its end.
//
//   rpc::serveUnary<EchoRequest, EchoResponse>(std::move(call), [](auto unary) {
//     unary->response.set_text(unary->request.text());
//     unary->reply();  // now, or later from any thread
//   });
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "internal/base/catch_all.h"

#include "internal/rpc/server_call.h"

namespace zelk::rpc {

template <class Request, class Response>
struct UnaryCall {
  explicit UnaryCall(CallPtr c) : call(std::move(c)) {}
  CallPtr call;
  Request request;
  Response response;
  // Sends `response` and ends the call with OK. The first of reply() and
  // fail() ends the call; later ones do nothing.
  void reply() {
    if (!answered.exchange(true)) call->writeAndFinish(response);
  }
  void fail(const Status& status) {
    if (!answered.exchange(true)) call->finish(status);
  }

 private:
  std::atomic<bool> answered{false};
};

template <class Request, class Response>
using UnaryPtr = std::shared_ptr<UnaryCall<Request, Response>>;

inline Status unreadableRequest() {
  return Status(StatusCode::kInternal, "the request message could not be read");
}

inline Status failedHandler() {
  return Status(StatusCode::kInternal, "the server failed while serving this call");
}

// Reads the request, then hands the call to `handle(UnaryPtr)` on the queue
// thread; the handler (or whoever it passes the call to) replies. A handler
// that throws before replying ends the call with INTERNAL.
template <class Request, class Response, class Handle>
void serveUnary(CallPtr call, Handle handle) {
  auto unary = std::make_shared<UnaryCall<Request, Response>>(std::move(call));
  unary->call->read(&unary->request, [unary, handle = std::move(handle)](bool ok) mutable {
    if (!ok) {
      unary->fail(unreadableRequest());
      return;
    }
    if (!base::catchAll([&] { handle(unary); })) unary->fail(failedHandler());
  });
}

// A client stream: `onMessage(const Request&)` for each message, then
// `onEnd(UnaryPtr)` once the client has half-closed; onEnd replies.
template <class Request, class Response, class OnMessage, class OnEnd>
void serveClientStream(CallPtr call, OnMessage onMessage, OnEnd onEnd) {
  struct Reader : std::enable_shared_from_this<Reader> {
    Reader(CallPtr call, OnMessage m, OnEnd e)
        : unary(std::make_shared<UnaryCall<Request, Response>>(std::move(call))),
          onMessage(std::move(m)),
          onEnd(std::move(e)) {}
    UnaryPtr<Request, Response> unary;
    OnMessage onMessage;
    OnEnd onEnd;
    void next() {
      unary->call->read(&unary->request, [self = this->shared_from_this()](bool ok) {
        if (!ok) {
          self->onEnd(std::move(self->unary));
          return;
        }
        self->onMessage(self->unary->request);
        self->next();
      });
    }
  };
  std::make_shared<Reader>(std::move(call), std::move(onMessage), std::move(onEnd))->next();
}

}  // namespace zelk::rpc
