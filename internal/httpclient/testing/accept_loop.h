// The listener side shared by the test server and the test proxy.
//
// Accepts connections on a loopback address and runs a handler for each on
// a thread of its own. stop() wakes the loop, shuts down every open
// connection (and every socket a handler tracks), and joins all threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpclient/testing/socket_io.h"

namespace zelk::httpclient::testing {

class AcceptLoop {
 public:
  // Runs on the connection's own thread; `connection` counts from 1 in
  // accept order. The stream is closed after the handler returns.
  using Handler = std::function<void(Stream& stream, int connection)>;

  AcceptLoop() = default;
  ~AcceptLoop();  // stop()
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Listens on `address` and starts accepting.
  base::Status start(const std::string& address, Handler handler);
  // Idempotent; a loop that never started has nothing to stop.
  void stop();

  int port() const { return port_; }

  int acceptedCount() const;  // connections accepted so far
  int openCount() const;      // connections whose handler has not returned
  // Waits until exactly `count` connections are open; false after `timeout`.
  bool waitForOpen(int count, std::chrono::milliseconds timeout);

  // Shuts `fd` down on stop() too, until untracked: for sockets a handler
  // opens itself, so that it cannot block stop().
  void track(int fd);
  void untrack(int fd);

 private:
  void run();

  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int accepted_ = 0;
  int open_ = 0;
  std::set<int> openFds_;  // shut down on stop()
  std::vector<std::thread> connectionThreads_;
};

}  // namespace zelk::httpclient::testing
