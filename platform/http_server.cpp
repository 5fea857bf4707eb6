// App on top of cpp-httplib 0.11.
//
// cpp-httplib routes with std::regex, which recurses once per character and
// overflows the stack on long paths, reads chunked and unsized bodies without
// any limit, and parses multipart bodies itself. So every request goes
// through one pre-routing hook that runs our own router (router.h) and
// answers everything that needs no body there: 404, 405, OPTIONS and GET/HEAD
// handlers. A POST that reaches a route is handed on to one content-reader
// handler registered under the fixed path "/": the hook parks the route match
// for this thread, points the request's path at "/" (so httplib's own regex
// only ever sees that one character) and hides its Content-Type from httplib
// (so httplib reads the body as plain bytes and never splits multipart). The
// content-reader handler then reads the body through a receiver that stops at
// the limit, puts path and headers back, and runs the route's handler.
//
// A request whose body is left unread (refused before reading, or cut off at
// the limit) must not keep its connection: the rest of the body would be read
// as the next request. httplib offers no way to close the connection from a
// handler, but it closes it when writing a content provider fails, so such
// replies are sent through a provider that writes the whole page and then
// reports failure.
#include "platform/http_server.h"

#include <cxxabi.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <typeinfo>

#include "platform/http_connection_threads.h"
#include "platform/http_error_page.h"
#include "platform/http_router.h"
#include "platform/http_socket_stream.h"
#include "platform/http_waiting_room.h"

namespace quillmer::http {

namespace {

// Connections served at once; see http_connection_threads.h.
constexpr std::size_t kMaxConnections = 512;
// Requests served on one keep-alive connection before it is closed.
constexpr std::size_t kKeepAliveMaxRequests = 100;
// The only path httplib itself routes (see the top of this file).
constexpr const char* kBodyPath = "/";

struct Route {
  std::string method;  // "GET" or "POST"
  RoutePattern pattern;
  Handler handler;
};

// A POST matched by the pre-routing hook, waiting for its body. The hook and
// the content-reader handler run one after the other on the connection's
// thread, for the same httplib::Request object.
struct Parked {
  const httplib::Request* raw = nullptr;
  const Route* route = nullptr;
  Request request;  // everything but the body
  std::string content_type;
};
thread_local std::optional<Parked> t_parked;

std::mutex g_console_mu;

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
  std::lock_guard lock(g_console_mu);
  std::cerr << "Exception on " << method << ' ' << printable(path) << '\n'
            << "  " << what << std::endl;
}

void set_page(httplib::Response& res, int status) {
  res.status = status;
  res.body = error_page(status);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", std::string(kHtmlType));
}

// Sends res, then closes the connection (see the top of this file). HEAD
// replies carry no body, so for them the connection stays open.
void close_after(httplib::Response& res) {
  if (res.body.empty()) return;
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_header("Connection", "close");
  res.set_content_provider(body->size(), type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

// Whether the request announces a body that httplib would read (a POST
// without a length is read to the end of the connection).
bool announces_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (req.has_header("Content-Length")) return req.get_header_value("Content-Length") != "0";
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
         req.method == "DELETE" || req.method == "PRI";
}

Request make_request(const httplib::Request& raw) {
  Request req;
  req.method = raw.method;
  req.path = raw.path;
  for (const auto& [key, value] : raw.params) req.query.emplace(key, value);
  for (const auto& [key, value] : raw.headers) {
    // Added by httplib itself, not sent by the client.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT")
      continue;
    req.headers.emplace_back(key, value);
  }
  return req;
}

void run_handler(const Route& route, const Request& req, httplib::Response& res) {
  Response out;
  try {
    route.handler(req, out);
  } catch (const HttpError& e) {
    int status = e.status() >= 400 && e.status() <= 599 ? e.status() : 500;
    set_page(res, status);
    return;
  } catch (const std::exception& e) {
    report_failure(req.method, req.path, type_name(typeid(e)) + ": " + e.what());
    set_page(res, 500);
    return;
  } catch (...) {
    report_failure(req.method, req.path, "unknown exception");
    set_page(res, 500);
    return;
  }
  res.status = out.status;
  for (const auto& [key, value] : out.headers) res.set_header(key, value);
  if (!out.body.empty() || !out.content_type.empty()) {
    res.body = std::move(out.body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type",
                   out.content_type.empty() ? "application/octet-stream" : out.content_type);
  }
}

}  // namespace

// Runs httplib's per-connection task on the accepting thread. The task is
// ListeningServer::process_and_close_socket, which only parks the socket.
class InlineTasks : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The listening socket belongs to httplib; this gives App a say over it,
// and takes over what httplib does with each accepted connection: it waits
// in the waiting room while it has nothing to say, and is served on a
// thread of the pool, one request after another through a SocketStream,
// while it does (see http_socket_stream.h and http_waiting_room.h).
class ListeningServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds read_timeout, write_timeout, keep_alive_timeout;
    std::size_t keep_alive_max;
  };

  explicit ListeningServer(Limits limits)
      : limits_(limits), pool_(kMaxConnections), room_([this](int fd, std::size_t served) {
          pool_.enqueue([this, fd, served] { serve(fd, served); });
        }) {
    new_task_queue = [] { return new InlineTasks; };
  }

  // After serving has stopped: closes the waiting connections and waits for
  // the ones being served.
  void finish_connections() {
    room_.stop();
    pool_.shutdown();
  }

  // httplib listens with a backlog of 5: a page that opens a handful of
  // connections at once overflows it, and every dropped connection attempt
  // is retried by the client only a second later. Listening again on the
  // same socket just sets a longer backlog.
  void widen_backlog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }

  // Closes the socket when it was bound but never served.
  void close_unserved() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }

 private:
  // A connection that has just been accepted waits, threadless, for its
  // first byte.
  bool process_and_close_socket(socket_t sock) override {
    room_.park(sock, 0, WaitingRoom::Clock::now() + limits_.read_timeout);
    return true;
  }

  // Serves requests on fd while they come; parks it again when the client
  // goes quiet. A client that pipelines or answers at once keeps its thread.
  void serve(int fd, std::size_t served) {
    SocketStream strm(fd, limits_.read_timeout, limits_.write_timeout);
    for (;;) {
      strm.begin_request();
      const bool last = served + 1 >= limits_.keep_alive_max || svr_sock_ == INVALID_SOCKET;
      bool closed = false;
      const bool ok = process_request(strm, last, closed, nullptr);
      ++served;
      if (!ok || closed || last || strm.broken()) break;
      if (strm.wait_readable(kLinger)) continue;
      room_.park(fd, served, WaitingRoom::Clock::now() + limits_.keep_alive_timeout);
      return;
    }
    close_connection(fd);
  }

  // How long a served connection keeps its thread waiting for the next
  // request before it is parked.
  static constexpr std::chrono::milliseconds kLinger{100};

  const Limits limits_;
  ConnectionThreads pool_;
  WaitingRoom room_;
};

struct App::Impl {
  AppOptions options;
  ListeningServer server;
  std::vector<Route> routes;
  std::string host;
  int port = -1;

  std::mutex run_mu;
  bool stop_requested = false;
  std::atomic<bool> in_run{false};

  explicit Impl(AppOptions opts);
  httplib::Server::HandlerResponse pre_route(const httplib::Request& raw, httplib::Response& res);
  void read_body_and_run(const httplib::Request& raw, httplib::Response& res,
                         const httplib::ContentReader& reader);
};

namespace {
ListeningServer::Limits limits_of(const AppOptions& options) {
  const std::chrono::seconds timeout(options.read_timeout_seconds > 0 ? options.read_timeout_seconds
                                                                      : 1);
  return {timeout, std::chrono::seconds(5), timeout, kKeepAliveMaxRequests};
}
}  // namespace

App::Impl::Impl(AppOptions opts) : options(opts), server(limits_of(opts)) {
  int timeout = options.read_timeout_seconds > 0 ? options.read_timeout_seconds : 1;
  server.set_read_timeout(timeout, 0);
  server.set_keep_alive_timeout(timeout);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  // httplib skips (reads and drops) a body whose Content-Length is above this
  // and answers 413, so the connection stays usable; bodies of unknown length
  // are cut off by our own receiver.
  server.set_payload_max_length(options.body_limit);
  // Without SO_REUSEPORT (httplib's default): a second process must fail to
  // bind a port that is already being served, not share it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server.set_pre_routing_handler(
      [this](const httplib::Request& raw, httplib::Response& res) { return pre_route(raw, res); });
  server.Post(kBodyPath, [this](const httplib::Request& raw, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    read_body_and_run(raw, res, reader);
  });

  // Answers that httplib makes itself (malformed request line, URI too long,
  // unreadable body, ...) get the same HTML pages as ours; replies that
  // already have a body are left alone.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_)
          return httplib::Server::HandlerResponse::Unhandled;
        set_page(res, res.status);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request& raw, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = type_name(typeid(e)) + ": " + e.what();
        } catch (...) {
        }
        report_failure(raw.method, raw.path, what);
        set_page(res, 500);
        close_after(res);
      });
  server.set_logger([](const httplib::Request& raw, const httplib::Response& res) {
    std::lock_guard lock(g_console_mu);
    std::cout << raw.remote_addr << " - \"" << raw.method << ' ' << printable(raw.path) << ' '
              << (raw.version.empty() ? "HTTP/1.1" : raw.version) << "\" " << res.status
              << std::endl;
  });
}

httplib::Server::HandlerResponse App::Impl::pre_route(const httplib::Request& raw,
                                                      httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  t_parked.reset();
  // The request object is httplib's own, non-const one, handed to this hook
  // as const; the changes below are the ones described at the top of this
  // file. Byte ranges are not offered: replies are always whole.
  auto& mutable_raw = const_cast<httplib::Request&>(raw);
  mutable_raw.ranges.clear();

  std::map<std::string, std::string> params;
  const Route* chosen = nullptr;
  std::set<std::string> allowed;
  for (const auto& route : routes) {
    std::map<std::string, std::string> p;
    if (!route.pattern.match(raw.path, p)) continue;
    allowed.insert("OPTIONS");
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    bool takes = raw.method == route.method || (raw.method == "HEAD" && route.method == "GET");
    if (takes && !chosen) {
      chosen = &route;
      params = std::move(p);
    }
  }

  if (allowed.empty()) {
    set_page(res, 404);
    if (announces_body(raw)) close_after(res);
    return HR::Handled;
  }
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  if (raw.method == "OPTIONS" || !chosen) {
    if (raw.method == "OPTIONS") {
      res.status = 200;
      res.body = options_page(allow);
      res.set_header("Content-Type", std::string(kHtmlType));
    } else {
      set_page(res, 405);
    }
    res.set_header("Allow", allow);
    if (announces_body(raw)) close_after(res);
    return HR::Handled;
  }

  Request req = make_request(raw);
  req.params = std::move(params);
  if (chosen->method != "POST") {
    run_handler(*chosen, req, res);
    if (announces_body(raw)) close_after(res);
    return HR::Handled;
  }

  Parked parked;
  parked.raw = &raw;
  parked.route = chosen;
  parked.request = std::move(req);
  parked.content_type = raw.get_header_value("Content-Type");
  t_parked = std::move(parked);
  mutable_raw.path = kBodyPath;
  mutable_raw.headers.erase("Content-Type");
  return HR::Unhandled;
}

void App::Impl::read_body_and_run(const httplib::Request& raw, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  if (!t_parked || t_parked->raw != &raw) {
    // Only requests parked by pre_route are routed here.
    set_page(res, 404);
    close_after(res);
    return;
  }
  Parked parked = std::move(*t_parked);
  t_parked.reset();
  const std::size_t limit = options.body_limit;
  std::string body;
  bool too_long = false;
  bool read = reader([&](const char* data, std::size_t n) {
    if (n > limit - body.size()) {
      too_long = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  // Put back what pre_route changed, for the log line and error handler.
  auto& mutable_raw = const_cast<httplib::Request&>(raw);
  mutable_raw.path = parked.request.path;
  if (!parked.content_type.empty()) mutable_raw.set_header("Content-Type", parked.content_type);
  if (!read) {
    // httplib sets 413 itself for a Content-Length above the limit (and has
    // skipped the body); anything else it could not read is a bad request.
    int status = too_long || res.status == 413 ? 413 : (res.status >= 400 ? res.status : 400);
    set_page(res, status);
    close_after(res);
    return;
  }
  parked.request.body = std::move(body);
  run_handler(*parked.route, parked.request, res);
}

App::App(AppOptions options) : impl_(std::make_unique<Impl>(options)) {}

App::~App() {
  stop();
  impl_->server.close_unserved();
  impl_->server.finish_connections();
}

void App::get(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"GET", RoutePattern(pattern), std::move(handler)});
}

void App::post(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"POST", RoutePattern(pattern), std::move(handler)});
}

bool App::bind(const std::string& host, int port) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound < 0) {
    int err = errno;
    std::lock_guard lock(g_console_mu);
    std::cerr << "Error: cannot listen on " << host << ':' << port << ": "
              << (err ? std::strerror(err) : "address not available")
              << (err == EADDRINUSE
                      ? " (is another program using port " + std::to_string(port) + "?)"
                      : std::string())
              << std::endl;
    return false;
  }
  impl_->server.widen_backlog();
  impl_->host = host;
  impl_->port = bound;
  return true;
}

int App::port() const { return impl_->port; }

void App::run() {
  {
    std::lock_guard lock(impl_->run_mu);
    if (impl_->stop_requested || impl_->port < 0) return;
    impl_->in_run = true;
  }
  {
    std::lock_guard lock(g_console_mu);
    std::cerr << " * Serving HTTP on " << impl_->host << " port " << impl_->port
              << ", one thread per connection (press CTRL+C to quit)" << std::endl;
  }
  impl_->server.listen_after_bind();
  impl_->server.finish_connections();
  impl_->in_run = false;
}

void App::stop() {
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->stop_requested = true;
  }
  // run() may have been entered but httplib not yet have started listening;
  // httplib's stop() does nothing until it has.
  while (impl_->in_run && !impl_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

}  // namespace quillmer::http
