#include "internal/httpclient/transfer_loop.h"

#include <algorithm>
#include <utility>

namespace zelk::httpclient {

using Clock = std::chrono::steady_clock;

struct TransferLoop::Transfer {
  CURL* easy = nullptr;
  std::string poolKey;
  bool tls = false;
  Clock::time_point start;
  // Loop thread only.
  bool newSocket = false;  // this transfer opened a connection
  bool ready = false;      // its connection is set up (TLS included)
  // Guarded by mutex_.
  bool cancelRequested = false;
  bool done = false;
  Finished result;
};

namespace {

int onSocket(void* data, curl_socket_t, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    *static_cast<bool*>(data) = true;
  }
  return CURL_SOCKOPT_OK;
}

int onConnectionReady(void* data, char*, char*, int, int) {
  *static_cast<bool*>(data) = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

TransferLoop::TransferLoop(Limits limits) : limits_(limits) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits_.maxIdleConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  thread_ = std::thread([this] { loop(); });
}

TransferLoop::~TransferLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

TransferLoop::Finished TransferLoop::run(CURL* easy, const std::string& poolKey, bool tls,
                                         const framework::Context& ctx) {
  Transfer transfer;
  transfer.easy = easy;
  transfer.poolKey = poolKey;
  transfer.tls = tls;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer.newSocket);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnectionReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer.ready);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return {Outcome::kCancelled, CURLE_OK};
    }
    incoming_.push_back(&transfer);
  }
  curl_multi_wakeup(multi_);
  // Declared after `transfer`, so it is gone (and its callback finished)
  // before `transfer` is.
  auto registration = ctx.onCancel([this, &transfer] {
    {
      std::lock_guard lock(mutex_);
      if (transfer.done) {
        return;
      }
      transfer.cancelRequested = true;
    }
    curl_multi_wakeup(multi_);
  });
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return transfer.done; });
  return transfer.result;
}

void TransferLoop::finish(Transfer* transfer, Finished result) {
  transfer->result = result;
  transfer->done = true;
  finished_.notify_all();
}

void TransferLoop::intake(std::unique_lock<std::mutex>&) {
  for (Transfer* transfer : incoming_) {
    if (transfer->cancelRequested || stopping_) {
      finish(transfer, {Outcome::kCancelled, CURLE_OK});
      continue;
    }
    // Beyond the per-host idle limit, a connection is closed after its
    // transfer instead of going back to the pool. Multiplexed (HTTP/2)
    // destinations share one connection and are left alone.
    int& active = activeByKey_[transfer->poolKey];
    if (active >= limits_.maxIdlePerHost && !multiplexed_[transfer->poolKey]) {
      curl_easy_setopt(transfer->easy, CURLOPT_FORBID_REUSE, 1L);
    }
    ++active;
    transfer->start = Clock::now();
    curl_multi_add_handle(multi_, transfer->easy);
    active_.push_back(transfer);
  }
  incoming_.clear();
}

std::chrono::milliseconds TransferLoop::checkHandshakes() {
  auto wait = std::chrono::milliseconds(1000);
  auto now = Clock::now();
  for (Transfer* transfer : active_) {
    if (!transfer->tls || !transfer->newSocket || transfer->ready) {
      continue;
    }
    curl_off_t connected = 0;  // microseconds from the start to TCP connected
    curl_easy_getinfo(transfer->easy, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected <= 0) {
      continue;
    }
    auto deadline =
        transfer->start + std::chrono::microseconds(connected) + limits_.tlsHandshakeTimeout;
    if (now >= deadline) {
      transfer->cancelRequested = true;  // ended below, as a handshake timeout
      transfer->result.outcome = Outcome::kTlsHandshakeTimeout;
      continue;
    }
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  return wait;
}

void TransferLoop::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    intake(lock);
    // Cancelled transfers (and, when stopping, all) leave the multi handle.
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer* transfer = *it;
      if (!transfer->cancelRequested && !stopping_) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi_, transfer->easy);
      if (--activeByKey_[transfer->poolKey] <= 0) {
        activeByKey_.erase(transfer->poolKey);
      }
      Outcome outcome = transfer->result.outcome == Outcome::kTlsHandshakeTimeout
                            ? Outcome::kTlsHandshakeTimeout
                            : Outcome::kCancelled;
      finish(transfer, {outcome, CURLE_OK});
      it = active_.erase(it);
    }
    if (stopping_) {
      return;
    }
    lock.unlock();

    int running = 0;
    curl_multi_perform(multi_, &running);
    std::vector<std::pair<Transfer*, CURLcode>> ended;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      ended.emplace_back(transfer, message->data.result);
    }
    for (auto& [transfer, code] : ended) {
      long version = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_HTTP_VERSION, &version);
      multiplexed_[transfer->poolKey] = version == CURL_HTTP_VERSION_2_0;
      curl_multi_remove_handle(multi_, transfer->easy);
      if (--activeByKey_[transfer->poolKey] <= 0) {
        activeByKey_.erase(transfer->poolKey);
      }
    }

    lock.lock();
    for (auto& [transfer, code] : ended) {
      active_.erase(std::find(active_.begin(), active_.end(), transfer));
      finish(transfer, {Outcome::kFinished, code});
    }
    auto wait = checkHandshakes();
    bool pending =
        !incoming_.empty() ||
        std::any_of(active_.begin(), active_.end(), [](Transfer* t) { return t->cancelRequested; });
    if (pending) {
      continue;
    }
    lock.unlock();
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    lock.lock();
  }
}

}  // namespace zelk::httpclient
