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
  StandInServer::Options options;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  server_ = std::make_unique<StandInServer>(
      options, [this](Request& req, Response& res) { dispatch(req, res); });
  port_ = server_->port();
}

LoopbackHttps::~LoopbackHttps() { server_->stop(); }

void LoopbackHttps::get(const std::string& path_pattern, Handler handler) {
  auto route = std::make_shared<const Route>(Route{std::regex(path_pattern), std::move(handler)});
  MutexLock lock(routes_mu_);
  routes_.push_back(std::move(route));
}

std::string LoopbackHttps::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

const std::string& LoopbackHttps::ca_file() const { return test_certificates().ca_file; }

bool LoopbackHttps::hold(std::chrono::milliseconds d) { return server_->hold(d); }

void LoopbackHttps::dispatch(Request& req, Response& res) {
  ++requests_;
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return;
  }
  std::vector<std::shared_ptr<const Route>> routes;
  {
    MutexLock lock(routes_mu_);
    routes = routes_;
  }
  for (const auto& route : routes) {
    if (std::regex_match(req.path, req.matches, route->pattern)) {
      route->handler(req, res);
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

PlainHttp::PlainHttp(std::string body)
    : server_(StandInServer::Options{},
              [body = std::move(body)](Request& req, Response& res) {
                if (req.method != "GET" && req.method != "HEAD") {
                  res.status = 405;
                  res.set_header("Allow", "GET, HEAD");
                  return;
                }
                res.set_content(body, "application/octet-stream");
              }),
      port_(server_.port()) {}

PlainHttp::~PlainHttp() = default;

std::string PlainHttp::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

}  // namespace quillmer::testing
