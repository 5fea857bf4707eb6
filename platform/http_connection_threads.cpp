#include "platform/http_connection_threads.h"

#include <memory>
#include <system_error>

namespace quillmer::http {

ConnectionThreads::ConnectionThreads(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

// Moves the threads that have finished out of the table, to be joined
// outside the lock (joining a finished thread does not block for long, but
// there is no need to hold others up meanwhile).
void ConnectionThreads::reap_locked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return live_ < max_threads_; });
    reap_locked(done);
    try {
      // The new thread reports its end under mu_, which is held until it is
      // in the table, so its id is always found there when reaped.
      std::thread t([this, task]() mutable {
        (*task)();
        task.reset();  // release what the connection captured before reporting
        std::lock_guard done_lock(mu_);
        --live_;
        finished_.push_back(std::this_thread::get_id());
        changed_.notify_all();
      });
      ++live_;
      threads_.emplace(t.get_id(), std::move(t));
    } catch (const std::system_error&) {
      // No thread to be had: serve the connection here rather than drop it
      // (the task also closes the socket).
      lock.unlock();
      for (auto& t : done) t.join();
      (*task)();
      return;
    }
  }
  for (auto& t : done) t.join();
}

void ConnectionThreads::shutdown() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return live_ == 0; });
    reap_locked(all);
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

}  // namespace quillmer::http
