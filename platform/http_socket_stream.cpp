#include "platform/http_socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillmer::http {

namespace {

constexpr std::size_t kRecvChunk = 16 * 1024;

// Waits up to `d` for `events` on fd; true when one came (or the peer hung
// up, which the next recv or send reports).
bool wait_for(int fd, short events, std::chrono::milliseconds d) {
  if (d.count() < 0) d = std::chrono::milliseconds(0);
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(d.count(), 1'000'000'000)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    port = ntohs(a.sin6_port);
  }
  ip = buf;
}

// The address of one end of the socket fd, read by getpeername or getsockname;
// empty and 0 when it cannot be read.
void endpoint_of(int fd, int (*name_of)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  if (name_of(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
}

}  // namespace

SocketStream::SocketStream(int fd, std::chrono::milliseconds read_timeout,
                           std::chrono::milliseconds write_timeout)
    : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

void SocketStream::begin_request() {
  in_head_ = true;
  head_deadline_ = Clock::now() + read_timeout_;
  head_bytes_ = 0;
  line_length_ = 0;
  cut_ = 0;
}

bool SocketStream::wait_readable(std::chrono::milliseconds d) const {
  return has_buffered() || wait_for(fd_, POLLIN, d);
}

bool SocketStream::is_readable() const { return wait_readable(read_timeout_); }

bool SocketStream::is_writable() const { return wait_for(fd_, POLLOUT, write_timeout_); }

bool SocketStream::fill() {
  if (broken_) return false;
  auto wait = read_timeout_;
  if (in_head_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now());
    if (left.count() <= 0) {
      broken_ = true;
      return false;
    }
    wait = std::min(wait, left);
  }
  if (!wait_for(fd_, POLLIN, wait)) {
    if (in_head_) broken_ = true;
    return false;
  }
  buffer_.erase(0, pos_);
  pos_ = 0;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kRecvChunk);
  ssize_t n;
  do {
    n = ::recv(fd_, buffer_.data() + old, kRecvChunk, 0);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

void SocketStream::track_head(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n && in_head_; ++i) {
    ++head_bytes_;
    if (p[i] == '\n') {
      // An empty line after at least one line ends the head.
      if (line_length_ == 0 && head_bytes_ > 2) in_head_ = false;
      line_length_ = 0;
    } else if (p[i] != '\r') {
      ++line_length_;
    }
  }
}

ssize_t SocketStream::read(char* ptr, std::size_t size) {
  if (size == 0) return 0;
  if (in_head_ && head_bytes_ >= kMaxHeadBytes) {
    // The head is cut short with a line end, so that httplib answers on what
    // it has (414 for a request line too long, 400 for headers); then the
    // stream ends and the connection is closed.
    broken_ = true;
    static constexpr char kLineEnd[] = "\r\n";
    if (cut_ >= 2) return -1;
    ptr[0] = kLineEnd[cut_++];
    return 1;
  }
  if (!has_buffered() && !fill()) return -1;
  std::size_t n = std::min(size, buffer_.size() - pos_);
  // Hand out no more than the head may still take, so the bound is exact.
  if (in_head_) n = std::min(n, kMaxHeadBytes - head_bytes_);
  std::memcpy(ptr, buffer_.data() + pos_, n);
  if (in_head_) track_head(ptr, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t SocketStream::write(const char* ptr, std::size_t size) {
  if (!wait_for(fd_, POLLOUT, write_timeout_)) return -1;
  ssize_t n;
  do {
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  endpoint_of(fd_, ::getpeername, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  endpoint_of(fd_, ::getsockname, ip, port);
}

}  // namespace quillmer::http
