// gRPC's EventEngine for a server that polls on its own queue thread.
//
// gRPC's default engine starts a thread pool, a timer thread and a poller
// of its own when it is first made (every server filter holds one), yet a
// server on Unix sockets asks it for little: the odd closure to run off the
// caller's stack and a few timers. This one runs both on a single thread,
// started only when the first task arrives. Sockets, listeners and name
// lookups are gRPC's own I/O manager's job; asked of this engine, they fail.
#pragma once

namespace zelk::rpc {

// Makes every EventEngine gRPC creates from now on a lean one. Call it
// before grpc_init() (the first server or channel).
void useLeanEventEngine();

}  // namespace zelk::rpc
