// The scans' worker threads, owned: each scan runs on a thread of its own,
// and every thread is joined, never left behind. Stopping asks each running
// scan to stop at its next candidate (ScanRecord::request_stop), so that it
// is kept as interrupted and can be resumed after the next start.
//
// Thread-safe: start, stop and the workers' own ends may come from any
// threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "platform/mutex.h"
#include "scans/scan_record.h"

namespace quillmer {

class ScanWorkers {
 public:
  ScanWorkers() = default;
  // Stops every worker and waits for all of them.
  ~ScanWorkers();
  ScanWorkers(const ScanWorkers&) = delete;
  ScanWorkers& operator=(const ScanWorkers&) = delete;

  // Runs job(*record) on a new thread, then record->worker_done(), whatever
  // the job did (it must not throw). False, with nothing started, once
  // stop() has been called. Throws std::system_error when no thread can be
  // made.
  bool start(std::shared_ptr<ScanRecord> record, std::function<void(ScanRecord&)> job);

  // Refuses new workers from now on, asks every running scan to stop and
  // waits up to `limit` for the workers to end. True when all ended (and
  // were joined); the others are joined by the destructor.
  bool stop(std::chrono::milliseconds limit);

  // Workers whose thread is still running.
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<ScanRecord> record;
    bool done = false;
  };
  // Joins the workers that are done.
  void reap() REQUIRES(mu_);
  bool all_done() const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar ended_;
  std::list<Worker> workers_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace quillmer
