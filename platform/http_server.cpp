// App on Boost.Beast over Asio.
//
// One session object per connection reads a request head, does on the I/O
// thread what admission (http_admission.h) decides for it (refuse it, answer
// OPTIONS, or route it, reading the body only when a POST route takes it),
// and hands the whole request to a worker thread; the reply is written back
// on the I/O thread. Every wait has a deadline on the stream: the next request
// head (idle time included), the whole body, the whole reply. A request
// whose body is left unread (refused, or never read by a GET route) ends its
// connection, so that the body can never be read as the next request; the
// connection is closed after a short drain, so that the client sees the
// reply instead of a reset.
// Beast speaks std::string_view, as the rest of the code does.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include "platform/http_server.h"

#include <cxxabi.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <typeinfo>

#include "platform/http_admission.h"
#include "platform/http_error_page.h"
#include "platform/mutex.h"

namespace quillmer::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Room in a connection's read buffer beyond the header limit. The buffer
// never grows past both: a chunk-size line longer than that is refused.
constexpr std::size_t kBufferSlack = 65536;
// How long a connection being closed is drained, so that the client reads
// the reply before the close.
constexpr auto kLinger = std::chrono::seconds(2);
// Files the process keeps for itself beyond its connections.
constexpr rlim_t kFilesReserve = 128;

// Keeps the lines that threads write to the console whole.
Mutex g_console_mu;

// The log line shows the path with control characters escaped, so that a
// decoded "%0a" cannot forge lines, and long paths cut short.
std::string printable(std::string_view s) {
  constexpr std::size_t kMax = 200;
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (s.size() > kMax) out += "...";
  return out;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

void report_failure(const std::string& method, const std::string& path, const std::string& what) {
  MutexLock lock(g_console_mu);
  std::cerr << "Exception on " << method << ' ' << printable(path) << '\n'
            << "  " << what << std::endl;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded text ("%zz" and a lone "%" stay as they are).
std::string percent_decoded(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hex_value(target[i + 1]) >= 0 &&
        hex_value(target[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(target[i + 1]) * 16 + hex_value(target[i + 2])));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

// The query of a request target as name/value pairs, each percent-decoded
// with "+" read as a space; the first of a repeated name wins.
std::map<std::string, std::string> decoded_query(std::string_view target) {
  std::map<std::string, std::string> out;
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view query = target.substr(mark + 1);
  auto decode = [](std::string_view part) {
    std::string text(part);
    for (char& c : text)
      if (c == '+') c = ' ';
    return percent_decoded(text);
  };
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// The path of a request target, without its query, percent-decoded.
std::string decoded_path(std::string_view target) {
  return percent_decoded(target.substr(0, target.find('?')));
}

Response page(int status) {
  Response res;
  res.status = status;
  res.content_type = std::string(kHtmlType);
  res.body = error_page(status);
  return res;
}

Response run_handler(const Handler& handler, const Request& req) {
  Response out;
  try {
    handler(req, out);
    return out;
  } catch (const HttpError& e) {
    return page(e.status() >= 400 && e.status() <= 599 ? e.status() : 500);
  } catch (const std::exception& e) {
    report_failure(req.method, req.path, type_name(typeid(e)) + ": " + e.what());
  } catch (...) {
    report_failure(req.method, req.path, "unknown exception");
  }
  return page(500);
}

// Everything a connection's session needs from the App.
struct Server {
  // What sessions use comes first: sessions still queued in ioc are
  // destroyed with it, after everything declared below it.
  AppOptions options;
  // The routes, names and port that admission checks a request against
  // (rules.routes[i] is served by handlers[i]).
  AdmissionRules rules;
  std::vector<Handler> handlers;
  std::string host;
  std::atomic<std::size_t> open_connections{0};
  std::size_t max_connections = 0;

  Mutex run_mu;
  bool stop_requested GUARDED_BY(run_mu) = false;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_pause{ioc};

  // Last, so that it is joined before anything above goes away: its
  // handlers post their replies to ioc.
  asio::thread_pool workers;

  explicit Server(AppOptions opts)
      : options(std::move(opts)),
        workers(static_cast<std::size_t>(std::max(1, options.worker_threads))) {
    rules.allowed_hosts = options.allowed_hosts;
    rules.body_limit = options.body_limit;
  }
  ~Server() { workers.join(); }

  void accept();
};

using Parser = bhttp::request_parser<bhttp::string_body>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& app, tcp::socket socket)
      : app_(app), stream_(std::move(socket)), buffer_(app.options.header_limit + kBufferSlack) {
    ++app_.open_connections;
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? "-" : remote.address().to_string();
  }
  ~Session() { --app_.open_connections; }

  void start() { read_head(); }

  // More connections are open than the service takes.
  void refuse() {
    version_ = 11;
    send(page(503), true);
  }

 private:
  void read_head() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(app_.options.header_limit, UINT32_MAX)));
    // The limit is set once the route is known: a path that no route takes
    // is answered 404 whatever its body.
    // (Not boost::none: this Beast compares a Content-Length against it as
    // if it were below every number.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_ = Request{};
    line_.clear();
    version_ = 11;
    keep_alive_ = false;
    stream_.expires_after(std::chrono::seconds(std::max(1, app_.options.read_timeout_seconds)));
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      // Cut off before the request line was whole: the target is too long.
      return send(page(parser_->get().target().empty() ? 414 : 431), true);
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return;  // the client went away, or kept silent too long
    }
    if (ec) return send(page(400), true);

    const auto& head = parser_->get();
    version_ = head.version();
    keep_alive_ = head.keep_alive();
    request_.method = std::string(head.method_string());
    request_.path = decoded_path(head.target());
    request_.query = decoded_query(head.target());
    for (const auto& field : head)
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    line_ = request_.method + ' ' + printable(request_.path) +
            (version_ == 10 ? " HTTP/1.0" : " HTTP/1.1");

    // Refused, answered here, or handed to a route (http_admission.h).
    std::optional<std::uint64_t> length;
    if (auto announced = parser_->content_length()) length = *announced;
    Admission admission = admit({.method = request_.method,
                                 .path = request_.path,
                                 .version = version_,
                                 .headers = request_.headers,
                                 .body_follows = !parser_->is_done(),
                                 .content_length = length},
                                app_.rules);
    switch (admission.kind) {
      case Admission::Kind::refuse: {
        Response res = page(admission.status);
        if (!admission.allow.empty()) res.headers.emplace_back("Allow", admission.allow);
        return send(std::move(res), admission.close);
      }
      case Admission::Kind::options:
        return send({200,
                     std::string(kHtmlType),
                     options_page(admission.allow),
                     {{"Allow", admission.allow}}},
                    admission.close);
      case Admission::Kind::admit:
        break;
    }

    handler_ = &app_.handlers[admission.route];
    request_.params = std::move(admission.params);
    if (!admission.body_limit) {
      close_after_ = admission.close;
      return dispatch();
    }
    parser_->body_limit(*admission.body_limit);
    if (admission.send_continue) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      stream_.expires_after(std::chrono::seconds(std::max(1, app_.options.body_timeout_seconds)));
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                           if (!ec) self->read_body();
                         });
      return;
    }
    read_body();
  }

  void read_body() {
    // One deadline for the whole body, so that a client that trickles it is
    // cut off, and a shorter one for each silence within it.
    body_deadline_ = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::max(1, app_.options.body_timeout_seconds));
    read_some_body();
  }

  void read_some_body() {
    if (parser_->is_done()) return on_body({});
    const auto now = std::chrono::steady_clock::now();
    if (now >= body_deadline_) return;  // the session ends here
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(
        body_deadline_ - now,
        std::chrono::seconds(std::max(1, app_.options.read_timeout_seconds))));
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                               self->on_body(ec);
                             else
                               self->read_some_body();
                           });
  }

  void on_body(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return send(page(413), true);
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof)
      return;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
    // A chunk line longer than the buffer, or a malformed chunk.
    if (ec) return send(page(400), true);
    request_.body = std::move(parser_->get().body());
    dispatch();
  }

  // The handler runs on a worker; its reply comes back to the I/O thread.
  void dispatch() {
    stream_.expires_never();
    asio::post(app_.workers, [self = shared_from_this()]() mutable {
      Response res = run_handler(*self->handler_, self->request_);
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), res = std::move(res)]() mutable {
        self->send(std::move(res), self->close_after_);
      });
    });
  }

  void send(Response res, bool close) {
    close_ = close || !keep_alive_;
    reply_.emplace();
    auto& out = *reply_;
    out.version(version_ == 10 ? 10 : 11);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) out.insert(name, value);
    if (!res.body.empty() || !res.content_type.empty())
      out.set(bhttp::field::content_type,
              res.content_type.empty() ? "application/octet-stream" : res.content_type);
    if (out.find("X-Content-Type-Options") == out.end())
      out.set("X-Content-Type-Options", "nosniff");
    if (out.find("Referrer-Policy") == out.end()) out.set("Referrer-Policy", "no-referrer");
    // Another site's page cannot embed what the service answers (the photos
    // of a scan, say) as an image, script or other part of its own.
    if (out.find("Cross-Origin-Resource-Policy") == out.end())
      out.set("Cross-Origin-Resource-Policy", "same-origin");
    out.keep_alive(!close_);
    out.content_length(res.body.size());
    if (request_.method != "HEAD") out.body() = std::move(res.body);
    {
      MutexLock lock(g_console_mu);
      std::cout << remote_ << " - \"" << (line_.empty() ? "-" : line_) << "\" " << res.status
                << std::endl;
    }
    stream_.expires_after(std::chrono::seconds(std::max(1, app_.options.body_timeout_seconds)));
    bhttp::async_write(
        stream_, out,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    if (ec) return;
    if (close_) return linger();
    handler_ = nullptr;
    close_after_ = false;
    read_head();
  }

  // Stops sending and reads (and drops) what the client still sends, for a
  // short while: a close with unread data would reset the connection and
  // could discard the reply on the client's side before it is read.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain_ = std::make_unique<std::array<char, 16384>>();
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(*drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->drain();
                            });
  }

  Server& app_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  const Handler* handler_ = nullptr;
  std::optional<bhttp::response<bhttp::string_body>> reply_;
  std::unique_ptr<std::array<char, 16384>> drain_;
  std::chrono::steady_clock::time_point body_deadline_;
  std::string remote_;
  std::string line_;  // the request line for the log, "" before one is read
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool close_after_ = false;  // the handler's reply ends the connection
  bool close_ = false;        // the reply being written ends the connection
};

void Server::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of files or the like: try again shortly instead of spinning.
      accept_pause.expires_after(std::chrono::milliseconds(100));
      accept_pause.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    if (open_connections > max_connections)
      session->refuse();
    else
      session->start();
    accept();
  });
}

}  // namespace

struct App::Impl : Server {
  using Server::Server;
};

App::App(AppOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

App::~App() { stop(); }

void App::get(const std::string& pattern, Handler handler) {
  impl_->rules.routes.push_back({"GET", RoutePattern(pattern)});
  impl_->handlers.push_back(std::move(handler));
}

void App::post(const std::string& pattern, Handler handler) {
  impl_->rules.routes.push_back({"POST", RoutePattern(pattern)});
  impl_->handlers.push_back(std::move(handler));
}

void App::del(const std::string& pattern, Handler handler) {
  impl_->rules.routes.push_back({"DELETE", RoutePattern(pattern)});
  impl_->handlers.push_back(std::move(handler));
}

bool App::bind(const std::string& host, int port) {
  auto fail = [&](const std::string& why) {
    MutexLock lock(g_console_mu);
    std::cerr << "Error: cannot listen on " << host << ':' << port << ": " << why << std::endl;
    return false;
  };
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("not a numeric IPv4 or IPv6 address");
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(endpoint.protocol(), ec);
  // Reuse a port whose last connections are still closing, but never share
  // one that is being served: a second process must fail to bind.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message() +
                (ec == asio::error::address_in_use
                     ? " (is another program using port " + std::to_string(port) + "?)"
                     : std::string()));
  }
  impl_->host = host;
  impl_->rules.port = acceptor.local_endpoint().port();
  impl_->rules.any_numeric_host = address.is_unspecified();
  std::string name = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  if (!address.is_unspecified()) impl_->rules.allowed_hosts.push_back(name);
  return true;
}

int App::port() const { return impl_->rules.port; }

void App::run() {
  {
    MutexLock lock(impl_->run_mu);
    if (impl_->stop_requested || impl_->rules.port < 0) return;
  }
  // A thousand open connections are a thousand open files: take what the
  // system allows, and stay below it.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = static_cast<rlim_t>(impl_->options.max_connections) + kFilesReserve;
    if (files.rlim_cur < wanted && files.rlim_cur != RLIM_INFINITY) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_NOFILE, &files);
    }
    impl_->max_connections = files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted
                                 ? impl_->options.max_connections
                                 : static_cast<std::size_t>(files.rlim_cur > 2 * kFilesReserve
                                                                ? files.rlim_cur - kFilesReserve
                                                                : 1);
  } else {
    impl_->max_connections = impl_->options.max_connections;
  }
  {
    MutexLock lock(g_console_mu);
    std::cerr << " * Serving HTTP on " << impl_->host << " port " << impl_->rules.port
              << " (press CTRL+C to quit)" << std::endl;
    beast::error_code ec;
    if (!asio::ip::make_address(impl_->host, ec).is_loopback())
      std::cerr << " * WARNING: " << impl_->host
                << " is not a loopback address: anyone who can reach it over the network can use "
                   "this service, its uploads and its scans"
                << std::endl;
  }
  impl_->accept();
  impl_->ioc.run();
}

void App::stop() {
  {
    MutexLock lock(impl_->run_mu);
    impl_->stop_requested = true;
  }
  impl_->ioc.stop();
}

}  // namespace quillmer::http
