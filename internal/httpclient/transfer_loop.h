// Runs the transfers of one client on a single thread through one curl
// multi handle.
//
// The multi handle owns the connection pool, so connections are reused
// across exchanges and across the threads that asked for them. Callers block
// in run() until their transfer ends; cancelling the caller's context wakes
// the loop (curl_multi_wakeup), which removes the transfer at once, whatever
// stage it is in.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/framework/context.h"

namespace zelk::httpclient {

class TransferLoop {
 public:
  struct Limits {
    long maxIdleConnections = 100;
    int maxIdlePerHost = 2;
    std::chrono::milliseconds tlsHandshakeTimeout{10000};
  };

  enum class Outcome { kFinished, kCancelled, kTlsHandshakeTimeout };
  struct Finished {
    Outcome outcome = Outcome::kFinished;
    CURLcode code = CURLE_OK;  // when kFinished
  };

  explicit TransferLoop(Limits limits);
  ~TransferLoop();  // ends pending transfers as cancelled
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Runs `easy` (fully set up by the caller) to its end. `poolKey` names the
  // destination for the per-host idle limit; `tls` says whether a TLS
  // handshake is part of connecting. The loop sets the easy handle's
  // SOCKOPT and PREREQ callbacks and its PRIVATE pointer.
  Finished run(CURL* easy, const std::string& poolKey, bool tls, const framework::Context& ctx);

 private:
  struct Transfer;
  void loop();
  void intake(std::unique_lock<std::mutex>& lock);
  void finish(Transfer* transfer, Finished result);
  // Ends TLS handshakes past their limit; returns the time to the next
  // deadline (capped).
  std::chrono::milliseconds checkHandshakes();

  const Limits limits_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable finished_;
  bool stopping_ = false;
  std::vector<Transfer*> incoming_;  // guarded by mutex_
  std::vector<Transfer*> active_;    // guarded by mutex_; changed by the loop only

  // Loop thread only.
  std::map<std::string, int> activeByKey_;
  std::map<std::string, bool> multiplexed_;
};

}  // namespace zelk::httpclient
