// Test servers on 127.0.0.1 for code that makes outgoing HTTPS requests.
//
//   quillmer::testing::LoopbackHttps server;            // already serving
//   server.get("/tile/(\\d+)", [](const Request& req, Response& res) {
//     res.set_content("tile " + req.matches[1].str(), "text/plain");
//   });
//   HttpsOptions opts;
//   opts.ca_file = server.ca_file();                    // trust the test CA
//   auto body = https_get(server.url("/tile/7"), opts);
//
// The server's certificate is signed by the test CA of test_tls.h and names
// 127.0.0.1, localhost and inward.test. A path that no handler matches answers 404.
// Request and Response are those of stand_in_server.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "tests/support/stand_in_server.h"

namespace quillmer::testing {

class LoopbackHttps {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  // Binds a free port on 127.0.0.1 and starts serving on threads of its own.
  // Throws std::runtime_error when the server cannot be set up.
  LoopbackHttps();
  // Stops serving and waits for the handlers that are running; a handler
  // blocked in hold() is released at once.
  ~LoopbackHttps();

  LoopbackHttps(const LoopbackHttps&) = delete;
  LoopbackHttps& operator=(const LoopbackHttps&) = delete;

  // Answers GET (and HEAD) requests whose path fully matches the regular
  // expression `path_pattern` (ECMAScript). The request handed to the handler
  // carries the capture groups in `matches`. Handlers are tried in the order
  // registered; the first match answers. May be called at any time, from any
  // thread; handlers run on the threads of the server's connections, so
  // state they share with the test needs its own synchronisation.
  void get(const std::string& path_pattern, Handler handler);

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(const std::string& path_and_query = "/") const;
  // The trust store a client needs to accept this server.
  const std::string& ca_file() const;
  // "127.0.0.1:<port>", the peer a client must be allowed to reach.
  std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }

  // Number of requests received so far (all paths, matched or not).
  std::size_t request_count() const { return requests_.load(); }

  // Blocks the calling handler for `d`, or until the server is being
  // destroyed, whichever comes first. Returns false when cut short. Use it
  // for servers that stall mid-reply without slowing the test's teardown.
  bool hold(std::chrono::milliseconds d);

 private:
  struct Route {
    std::regex pattern;
    Handler handler;
  };

  void dispatch(Request& req, Response& res);

  int port_ = 0;
  std::atomic<std::size_t> requests_{0};

  Mutex routes_mu_;
  std::vector<std::shared_ptr<const Route>> routes_ GUARDED_BY(routes_mu_);

  // Last: its handlers use everything above.
  std::unique_ptr<StandInServer> server_;
};

// A TCP port on 127.0.0.1 that takes connections (the kernel completes the
// handshake) and never sends a byte: a client waiting for a TLS reply or for
// an HTTP status line waits until its own time-out.
class SilentServer {
 public:
  SilentServer();  // throws std::runtime_error when no socket can be bound
  ~SilentServer();

  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path_and_query = "/") const;
  std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Plain HTTP on 127.0.0.1, answering every GET (and HEAD) with one fixed
// body: what a client that must speak HTTPS only would find if it strayed.
class PlainHttp {
 public:
  explicit PlainHttp(std::string body);  // throws std::runtime_error when it cannot bind
  ~PlainHttp();

  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(const std::string& path_and_query = "/") const;
  std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  StandInServer server_;
  int port_ = 0;
};

}  // namespace quillmer::testing
