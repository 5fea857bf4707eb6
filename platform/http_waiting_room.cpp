/*
 * Parks idle sockets in a map that one thread polls together with the read end of a pipe. park()
 * adds an entry under the mutex and writes to the pipe, so a poll already under way returns and
 * the next round covers the new socket. watch() sleeps without the lock and takes a socket out of
 * the map before handing it on or closing it.
 */
#include "platform/http_waiting_room.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace quillmer::http {

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

WaitingRoom::WaitingRoom(OnReady on_ready) : on_ready_(std::move(on_ready)) {
  // Non-blocking, so the loop that drains the pipe in watch() ends once it is empty, and wake()
  // cannot stall while its caller holds mu_.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  thread_ = std::thread([this] { watch(); });
}

WaitingRoom::~WaitingRoom() {
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void WaitingRoom::wake() {
  char c = 1;
  // A full pipe already holds a wake-up; nothing is lost when this fails.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

void WaitingRoom::park(int fd, std::size_t served, Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      parked_[fd] = {served, deadline};
      wake();
      return;
    }
  }
  close_connection(fd);
}

void WaitingRoom::stop() {
  std::map<int, Entry> left;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    wake();
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    // The thread has ended and park() now refuses sockets, so nothing is added after this swap.
    left.swap(parked_);
  }
  for (const auto& [fd, entry] : left) close_connection(fd);
}

std::size_t WaitingRoom::parked() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void WaitingRoom::watch() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      const auto now = Clock::now();
      for (const auto& [fd, entry] : parked_) {
        fds.push_back({fd, POLLIN, 0});
        // The cast drops fractions, so one is added: with 0.4 ms left poll waits 1 ms instead of
        // spinning on 0.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(entry.deadline - now).count() + 1;
        if (left < 0) left = 0;
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
      }
    }
    int r = ::poll(fds.data(), fds.size(), timeout_ms);
    if (r < 0 && errno != EINTR) continue;
    if (fds[0].revents) {
      char buf[256];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }

    std::vector<std::pair<int, std::size_t>> ready;
    std::vector<int> expired;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      const auto now = Clock::now();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        auto it = parked_.find(fds[i].fd);
        if (it == parked_.end()) continue;
        if (r > 0 && fds[i].revents) {
          ready.emplace_back(it->first, it->second.served);
          parked_.erase(it);
        } else if (it->second.deadline <= now) {
          expired.push_back(it->first);
          parked_.erase(it);
        }
      }
    }
    for (int fd : expired) close_connection(fd);
    // Called without mu_, which is not recursive, so the callback may park() a socket again.
    for (const auto& [fd, served] : ready) on_ready_(fd, served);
  }
}

}  // namespace quillmer::http
