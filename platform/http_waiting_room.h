// Where the HTTP layer keeps connections that have nothing to be served:
// newly accepted ones that have not sent a byte yet and keep-alive ones
// between requests. One thread watches them all with poll(); a connection
// gets a thread of the connection pool only once it has data to read, and is
// closed when its deadline passes first. So idle connections, however many,
// hold no thread: a crowd of silent clients cannot starve the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quillmer::http {

class WaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the watching thread with a socket that has become readable
  // (or hung up); it owns the socket from then on.
  using OnReady = std::function<void(int fd, std::size_t served)>;

  explicit WaitingRoom(OnReady on_ready);
  ~WaitingRoom();  // stop()
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Keeps fd until it becomes readable or `deadline` passes (then it is
  // closed). `served` counts the requests the connection has had so far and
  // is handed back to on_ready. After stop() the socket is closed at once.
  void park(int fd, std::size_t served, Clock::time_point deadline);
  // Closes every parked socket and ends the watching thread.
  void stop();

  std::size_t parked() const;

 private:
  struct Entry {
    std::size_t served;
    Clock::time_point deadline;
  };
  void watch();
  void wake();

  OnReady on_ready_;
  mutable std::mutex mu_;
  std::map<int, Entry> parked_;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Shuts down and closes an accepted socket.
void close_connection(int fd);

}  // namespace quillmer::http
