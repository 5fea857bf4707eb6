#include "tests/support/loopback_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/test_tls.h"

namespace quillmer::testing {

LoopbackHttps::LoopbackHttps() {
  const TestCertificates& certs = test_certificates();
  server_ = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("loopback HTTPS server: bad certificate");

  // One catch-all route, so that handlers can be added while the server runs
  // without touching httplib's own routing table from another thread.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    this->dispatch(req, res);
  };
  server_->Get(".*", dispatch);
  // Each test request opens its own connection; short read time-outs keep a
  // stuck client from delaying teardown.
  server_->set_read_timeout(2, 0);
  server_->set_write_timeout(2, 0);
  server_->set_keep_alive_timeout(1);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback HTTPS server: cannot bind 127.0.0.1");
  // The socket listens from here on: a client may connect before the thread
  // below reaches accept(), and simply waits in the backlog.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_returned_ = true;
  });
}

LoopbackHttps::~LoopbackHttps() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // stop() only has an effect once the listen loop runs; wait for it.
  while (!server_->is_running() && !listen_returned_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackHttps::get(const std::string& path_pattern, Handler handler) {
  auto route = std::make_shared<const Route>(Route{std::regex(path_pattern), std::move(handler)});
  std::lock_guard lock(routes_mu_);
  routes_.push_back(std::move(route));
}

std::string LoopbackHttps::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

const std::string& LoopbackHttps::ca_file() const { return test_certificates().ca_file; }

bool LoopbackHttps::hold(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void LoopbackHttps::dispatch(const httplib::Request& req, httplib::Response& res) {
  ++requests_;
  std::vector<std::shared_ptr<const Route>> routes;
  {
    std::lock_guard lock(routes_mu_);
    routes = routes_;
  }
  for (const auto& route : routes) {
    // The copy owns the path that `matches` points into.
    httplib::Request matched = req;
    if (std::regex_match(matched.path, matched.matches, route->pattern)) {
      route->handler(matched, res);
      return;
    }
  }
  res.status = 404;
  res.set_content("not found", "text/plain");
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("silent server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("silent server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

PlainHttp::PlainHttp(std::string body) {
  server_.Get(".*", [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("plain HTTP server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PlainHttp::~PlainHttp() {
  server_.stop();
  thread_.join();
}

std::string PlainHttp::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

}  // namespace quillmer::testing
