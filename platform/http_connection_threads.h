// The HTTP layer's connection pool: one thread per connection being served.
// (Connections with nothing to read wait threadless in the waiting room,
// http_waiting_room.h.)
//
// cpp-httplib's default pool has a handful of threads, each held by one
// connection for as long as the client keeps it open. Browsers keep several
// idle keep-alive connections per page, and a slow upload holds its thread for
// the whole transfer, so a small pool is easily starved and the page stalls.
// A thread of its own per connection means one client can only ever hold up
// itself; the read time-out and the keep-alive bounds decide how long a thread
// lives. A ceiling on live threads keeps a flood of connections from
// exhausting the process: past it, accepting waits for a thread to end.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmer::http {

class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max_threads);
  ~ConnectionThreads() override;

  // Runs fn on a new thread; waits while max_threads connections are live.
  void enqueue(std::function<void()> fn) override;
  // Waits for every connection thread to end and joins them all.
  void shutdown() override;

 private:
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
};

}  // namespace quillmer::http
