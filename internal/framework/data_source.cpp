#include "internal/framework/data_source.h"

#include <atomic>
#include <utility>

#include "internal/framework/worker_pool.h"

namespace zelk::framework {

struct ReadDataSourceDone::Shared {
  std::atomic<bool> ended{false};
  ReadDataSourceResponse initial;
  std::function<void(ReadDataSourceResponse)> finish;

  // True for the one caller that ends the read.
  bool claim() { return !ended.exchange(true, std::memory_order_acq_rel); }
  void end(ReadDataSourceResponse resp) noexcept {
    try {
      finish(std::move(resp));
    } catch (...) {
      // The server's `finish` does not throw; there is no one left to tell.
    }
  }
};

ReadDataSourceDone::ReadDataSourceDone(ReadDataSourceResponse initial,
                                       std::function<void(ReadDataSourceResponse)> finish)
    : shared_(std::make_shared<Shared>()) {
  shared_->initial = std::move(initial);
  shared_->finish = std::move(finish);
}

void ReadDataSourceDone::operator()(ReadDataSourceResponse resp) const noexcept {
  if (shared_->claim()) shared_->end(std::move(resp));
}

void ReadDataSourceDone::fail() const noexcept {
  if (!shared_->claim()) return;
  ReadDataSourceResponse resp = std::move(shared_->initial);
  try {
    resp.diagnostics.append(unexpectedProviderError("data source Read"));
  } catch (...) {
    // Out of memory for the text; the read still ends.
  }
  shared_->end(std::move(resp));
}

namespace {

// Threads for data sources whose Read blocks; none until the first such read.
WorkerPool& blockingReads() {
  static WorkerPool pool;
  return pool;
}

}  // namespace

void DataSource::StartRead(std::shared_ptr<const base::Context> ctx, ReadDataSourceRequest req,
                           ReadDataSourceResponse resp, ReadDataSourceDone done) {
  // `done` keeps this data source alive until the task has run.
  const bool started = blockingReads().run(
      [this, ctx = std::move(ctx), req = std::move(req), resp = std::move(resp), done]() mutable {
        try {
          Read(*ctx, req, resp);
          done(std::move(resp));
        } catch (...) {
          done.fail();  // nothing when the read already ended
        }
      });
  if (!started) done.fail();
}

}  // namespace zelk::framework
