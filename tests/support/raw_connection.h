// A connected loopback socket, for requests that HttpClient cannot send:
// malformed, unsized, pipelined, trickled or idle ones.
#pragma once

#include <chrono>
#include <string>

namespace quillmer::testing {

class RawConnection {
 public:
  // Throws std::runtime_error when nothing takes the connection.
  explicit RawConnection(int port);
  ~RawConnection();

  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the peer stops taking data.
  bool send(const std::string& data);

  // Everything received until the peer closes, or until `wait` passes
  // without data; `closed` tells which. With whole_reply, returns as soon as
  // one complete reply (headers and Content-Length bytes) is in.
  std::string receive(std::chrono::milliseconds wait, bool* closed = nullptr,
                      bool whole_reply = false);

 private:
  int fd_ = -1;
};

}  // namespace quillmer::testing
