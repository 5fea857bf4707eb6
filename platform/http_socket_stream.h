// The stream that cpp-httplib reads requests from and writes replies to,
// over one accepted socket, with the bounds that httplib 0.11 lacks:
//
// - A request head (request line and headers) must arrive whole within one
//   read time-out of the request's start. httplib's own time-out bounds
//   each wait for data, so a client sending a byte a second would keep its
//   connection, and its thread, for ever.
// - A request head longer than kMaxHeadBytes is cut short and refused.
//   httplib buffers a header line whole before it checks its length, and
//   keeps any number of header lines, so an endless head would grow without
//   bound.
// - Bytes read past the end of one request stay in the stream's buffer for
//   the next, so pipelined requests are served in turn.
//
// A stream that hit a bound reports broken(); its connection must be closed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quillmer::http {

class SocketStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  SocketStream(int fd, std::chrono::milliseconds read_timeout,
               std::chrono::milliseconds write_timeout);

  // Marks the start of a request: its head is bounded from now on.
  void begin_request();
  // Bytes received and not yet read (the start of a pipelined request).
  bool has_buffered() const { return pos_ < buffer_.size(); }
  // A head over its time or size bound was refused; close the connection.
  bool broken() const { return broken_; }
  // Waits up to `d` for the next request's first byte; true when one is there.
  bool wait_readable(std::chrono::milliseconds d) const;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  bool fill();  // one recv into the buffer, under the current bound
  void track_head(const char* p, std::size_t n);

  const int fd_;
  const std::chrono::milliseconds read_timeout_, write_timeout_;
  std::string buffer_;
  std::size_t pos_ = 0;

  bool in_head_ = false;
  Clock::time_point head_deadline_;
  std::size_t head_bytes_ = 0;
  std::size_t line_length_ = 0;  // bytes since the last line feed, "\r" not counted
  int cut_ = 0;                  // line-end bytes handed out after the head's bound
  bool broken_ = false;
};

}  // namespace quillmer::http
