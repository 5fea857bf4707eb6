#include "scans/workers.h"

#include <algorithm>
#include <utility>

namespace quillmer {

ScanWorkers::~ScanWorkers() {
  MutexLock lock(mu_);
  stopping_ = true;
  for (Worker& w : workers_) w.record->request_stop();
  while (!all_done()) ended_.wait(mu_);
  reap();
}

bool ScanWorkers::all_done() const {
  return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.done; });
}

bool ScanWorkers::start(std::shared_ptr<ScanRecord> record, std::function<void(ScanRecord&)> job) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  reap();
  Worker& w = workers_.emplace_back();
  w.record = record;
  try {
    // The worker finds its own entry through the iterator, which a list
    // keeps valid while other entries come and go.
    auto self = std::prev(workers_.end());
    w.thread = std::thread([this, self, record = std::move(record), job = std::move(job)] {
      try {
        job(*record);
      } catch (...) {
        // A job never throws; a thread must not let anything out all the same.
      }
      try {
        record->worker_done();
      } catch (...) {
      }
      MutexLock done_lock(mu_);
      self->done = true;
      ended_.notify_all();
    });
  } catch (...) {
    workers_.pop_back();
    throw;
  }
  return true;
}

bool ScanWorkers::stop(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  stopping_ = true;
  for (Worker& w : workers_) w.record->request_stop();
  while (!all_done() && std::chrono::steady_clock::now() < deadline)
    ended_.wait_until(mu_, deadline);
  const bool all = all_done();
  reap();
  return all;
}

std::size_t ScanWorkers::running() const {
  MutexLock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done; }));
}

void ScanWorkers::reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // The thread has nothing left to do but return: the join is short.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quillmer
