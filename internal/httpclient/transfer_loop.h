// Runs the transfers of one client on a single thread through one curl
// multi handle.
//
// The multi handle owns the connection pool, so connections are reused
// across exchanges and across the threads that asked for them. start()
// returns at once; the loop thread reports the end of the transfer to its
// callback. Cancelling the caller's context wakes the loop
// (curl_multi_wakeup), which removes the transfer at once, whatever stage it
// is in.
//
// curl bounds the pool as a whole (MAXCONNECTS) but not per host, and
// checks a connection's idle time only when it looks for one to reuse, so
// the loop tracks every socket it opens, telling connections apart by both
// their ends. A connection that goes idle gets one round of the loop to be
// picked up by a waiting transfer; after that, a host with more idle
// connections than allowed has its oldest ones shut down, as has any
// connection idle for longer than allowed, and a sweep (below) has curl
// close them, also in a process that makes no more transfers.
//
// The loop thread blocks SIGPIPE: a write to a peer that has gone fails
// with EPIPE, whatever the process does with the signal.
//
// curl says which HTTP/2 stream a transfer got and which GOAWAY a
// connection received only in its info lines, and shows a proxy's answer to
// CONNECT only to its debug callback; the loop reads those (status lines,
// never other headers or data) so that a caller can tell a request the
// server never processed and say what a proxy answered.
//
// Before a request goes out on an idle HTTP/1 connection (PREREQ), the
// connection must have nothing to read: unread bytes would be taken as the
// answer to this request. Such a connection is shut down and the transfer,
// which has sent nothing yet, runs again on another one.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/httpclient/curl_text.h"

namespace zelk::httpclient {

// An address and port, the address as its bytes (4 for IPv4, 16 for IPv6).
struct Endpoint {
  int family = 0;
  std::array<unsigned char, 16> address{};
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

class TransferLoop {
  using Clock = std::chrono::steady_clock;

 public:
  struct Limits {
    long maxIdleConnections = 100;
    int maxIdlePerHost = 2;
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
    std::chrono::seconds maxIdleTime{90};
  };

  // kLoopFailed: the loop thread ended on an error (out of memory); it
  // ends every transfer it held and every one started after.
  enum class Outcome { kFinished, kCancelled, kTlsHandshakeTimeout, kLoopFailed };
  struct Finished {
    Outcome outcome = Outcome::kFinished;
    CURLcode code = CURLE_OK;  // when kFinished
    // HTTP/2: the stream of the last attempt, and a GOAWAY that came on
    // its connection after the stream was opened.
    std::optional<std::uint32_t> streamId{};
    std::optional<GoAway> goaway{};
    int refusedStreams = 0;  // attempts refused with REFUSED_STREAM (curl retried them)
    // The last status line received, e.g. a proxy's answer to CONNECT.
    std::string lastStatusLine{};
    // errno of the last socket() that failed (EMFILE...), 0 when none did.
    int socketError = 0;
  };

  explicit TransferLoop(Limits limits);
  // Ends pending transfers as cancelled, their callbacks on the loop thread.
  // Not to be run from a callback.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // How connecting goes, for the TLS handshake limit.
  enum class Connect {
    kPlain,      // TCP only
    kTls,        // TLS handshake from TCP connect on
    kTunnelTls,  // CONNECT through a plain proxy, then TLS: limited from the tunnel on
    kTlsProxy,   // TLS to the proxy from TCP connect on; again from the tunnel on
  };

  using Callback = std::function<void(Finished)>;

  // Runs `easy` (fully set up by the caller; it and what it points into
  // must live until `done` is called) and returns at once. `poolKey` names
  // the destination for the per-host idle limit. The loop sets the easy
  // handle's SOCKOPT, PREREQ and DEBUG callbacks and its PRIVATE pointer.
  //
  // `done` is called exactly once, on the loop thread and outside its lock:
  // kCancelled when `ctx` is or gets cancelled or the loop is destroyed
  // first. It may start another transfer. Only std::bad_alloc may leave
  // start(), before anything was queued: `done` is not called then.
  void start(CURL* easy, const std::string& poolKey, Connect connect, const base::Context& ctx,
             Callback done);

  // Whether the caller is this loop's own thread (a completion).
  bool onLoopThread() const;

 private:
  struct Transfer;
  using Ended = std::vector<std::pair<Transfer*, Finished>>;
  void loop();
  void cancel(Transfer* transfer);
  // Moves transfers that are to end before running (cancelled, or the loop
  // stopping) to `ended`, and the others into the multi handle.
  void intake(Ended& ended);
  // Calls the callbacks of `ended` and frees the transfers; without mutex_.
  void complete(Ended& ended);
  // The loop thread ended on an error: ends every transfer as kLoopFailed.
  void failAll() noexcept;
  // Ends TLS handshakes past their limit; returns the time to the next
  // deadline (capped).
  std::chrono::milliseconds checkHandshakes();

  // curl tells which sockets to watch and when to call it back; the loop
  // waits on them with epoll, so that each round handles only the
  // transfers whose sockets are ready (curl_multi_perform would poll every
  // transfer's socket, every round).
  static int onWatch(CURL*, curl_socket_t fd, int what, void* loop, void* watched) noexcept;
  static int onTimer(CURLM*, long timeoutMs, void* loop) noexcept;
  // Runs curl for the sockets found ready and for its timer, when due.
  void drive();
  // Waits at most `limit` for a socket, the timer or a wakeup.
  void wait(std::chrono::milliseconds limit);
  void wakeUp() noexcept;

  const Limits limits_;
  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int wakeFd_ = -1;  // eventfd: new transfers, cancellations, stopping
  // Loop thread only.
  std::vector<std::pair<curl_socket_t, int>> ready_;  // socket and CURL_CSELECT_* bits
  std::optional<Clock::time_point> timerDue_;
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;            // guarded by mutex_
  bool stopped_ = false;             // guarded by mutex_: the loop thread has returned
  bool failed_ = false;              // guarded by mutex_: on an error
  std::vector<Transfer*> incoming_;  // guarded by mutex_
  std::vector<Transfer*> active_;    // loop thread only: in the multi handle
  Ended ended_;                      // loop thread only: out of it, to be completed

  struct Socket {
    std::string poolKey;
    std::uint64_t id = 0;    // tells apart sockets that reuse a descriptor number
    int users = 0;           // transfers using it (several with HTTP/2)
    bool addressed = false;  // both ends learnt, once connected
    Endpoint local{};
    Endpoint remote{};
    bool idle = false;  // no transfer uses it since one released it
    Clock::time_point idleSince{};
    bool retired = false;      // shut down by us, waiting for curl to close it
    bool multiplexed = false;  // HTTP/2: idle traffic is normal there
  };
  static int onSocketOpened(void* transfer, curl_socket_t fd, curlsocktype purpose) noexcept;
  static int onConnectionReady(void* transfer, char*, char*, int, int) noexcept;
  static int onSocketClosed(void* loop, curl_socket_t fd) noexcept;
  // curl's info lines: HTTP/2 stream ids and GOAWAY frames.
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* transfer) noexcept;
  // Called when `transfer` leaves the multi handle.
  void release(Transfer* transfer);
  // Shuts down idle connections beyond the per-host limit, for the
  // destinations released since the last call.
  void pruneIdle();
  void pruneIdle(const std::string& key);
  // Shuts down connections idle for longer than allowed; returns the time
  // to the next one's end (capped).
  std::chrono::milliseconds retireExpired();
  // curl closes the connections it finds dead only when a transfer looks
  // for one, at most once a second. Connections shut down here are closed
  // by a sweep: a transfer that fails before it opens a socket, run when
  // such connections wait and the process is otherwise idle.
  void sweepIfDue();
  void swept();  // the sweeper is done
  static curl_socket_t onOpenSocket(void* transfer, curlsocktype purpose,
                                    curl_sockaddr* address) noexcept;

  // Loop thread only (and the destructor, once the loop has ended).
  std::map<curl_socket_t, Socket> sockets_;
  std::uint64_t nextSocketId_ = 1;
  std::set<std::string> pruneKeys_;
  CURL* sweeper_ = nullptr;
  bool sweeping_ = false;  // the sweeper is in the multi handle
  Clock::time_point lastSweep_{};
  std::size_t retiredBeforeSweep_ = 0;
  int fruitlessSweeps_ = 0;  // sweeps in a row that closed nothing
};

}  // namespace zelk::httpclient
