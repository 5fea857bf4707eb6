// Beast speaks std::string_view, as the rest of the code does.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include "tests/support/stand_in_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/mutex.h"

namespace quillmer::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%zz" and a lone "%" stay as they are.
std::string percent_decoded(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Request to_request(bhttp::request<bhttp::string_body>&& message) {
  Request req;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  const auto mark = req.target.find('?');
  req.path = percent_decoded(std::string_view(req.target).substr(0, mark), false);
  if (mark != std::string::npos) {
    std::string_view query = std::string_view(req.target).substr(mark + 1);
    while (!query.empty()) {
      const std::string_view pair = query.substr(0, query.find('&'));
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      req.params.emplace(percent_decoded(pair.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string()
                                                      : percent_decoded(pair.substr(eq + 1), true));
    }
  }
  for (const auto& field : message)
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(message.body());
  return req;
}

// Statuses whose replies carry no body, and so no length, when given none.
bool bodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// How writing a reply went.
enum class Sent { whole, cut, failed };

}  // namespace

bool Request::has_header(const std::string& name) const { return headers.count(name) > 0; }

std::string Request::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool DataSink::write(const char* data, std::size_t size) { return write_(data, size); }

void Response::set_header(const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
}

void Response::set_redirect(const std::string& url, int redirect_status) {
  status = redirect_status >= 300 && redirect_status < 400 ? redirect_status : 302;
  set_header("Location", url);
}

void Response::set_content_provider(std::size_t length, const std::string& content_type,
                                    SizedProvider provider) {
  body.clear();
  provided_length = length;
  sized_provider = std::move(provider);
  set_header("Content-Type", content_type);
}

void Response::set_chunked_content_provider(const std::string& content_type,
                                            ChunkedProvider provider) {
  body.clear();
  chunked_provider = std::move(provider);
  set_header("Content-Type", content_type);
}

struct StandInServer::Impl {
  Handler handler;
  std::optional<ssl::context> tls;
  // Only the sockets' executor: every operation on them is synchronous.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread accepting;

  // One served connection. `fd` is the socket's descriptor while it is
  // open, so that stop() can cut it; the connection's own thread clears it
  // before closing the socket, under `mu`, so that a descriptor number
  // reused elsewhere is never touched.
  struct Connection {
    std::thread thread;
    int fd = -1;
    bool finished = false;
  };

  Mutex mu;
  long accepted GUARDED_BY(mu) = 0;
  CondVar cv;
  bool stopping GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  std::list<Connection> connections GUARDED_BY(mu);

  bool is_stopping() {
    MutexLock lock(mu);
    return stopping;
  }

  void accept_loop();
  void serve(Connection& c, tcp::socket socket);
  template <class Stream>
  Sent serve_requests(Stream& stream);
  template <class Stream>
  Sent write_reply(Stream& stream, const Response& res, bool head_only, bool keep_alive);
};

StandInServer::StandInServer(const Options& options, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3);
    beast::error_code ec;
    s.tls->use_certificate_chain_file(options.cert_file, ec);
    if (!ec) s.tls->use_private_key_file(options.key_file, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("stand-in server: bad certificate or key: " + ec.message());
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(options.bind, ec);
  if (ec) {  // a name, such as localhost
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve(options.bind, "", ec);
    if (!ec && !found.empty()) address = found.begin()->endpoint().address();
  }
  if (!ec) s.acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
  // A fixed port is free again at once after an earlier server's end.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(tcp::endpoint(address, static_cast<unsigned short>(options.port)), ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("stand-in server: cannot listen on " + options.bind + ":" +
                             std::to_string(options.port) + ": " + ec.message());
  s.port = s.acceptor.local_endpoint().port();
  // The socket listens from here on: a client may connect before the
  // thread reaches accept(), and simply waits in the backlog.
  s.accepting = std::thread([&s] { s.accept_loop(); });
}

StandInServer::~StandInServer() { stop(); }

int StandInServer::port() const { return impl_->port; }

long StandInServer::accepted() const {
  MutexLock lock(impl_->mu);
  return impl_->accepted;
}

bool StandInServer::hold(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  MutexLock lock(impl_->mu);
  while (!impl_->stopping && std::chrono::steady_clock::now() < until)
    impl_->cv.wait_until(impl_->mu, until);
  return !impl_->stopping;
}

void StandInServer::wait() {
  MutexLock lock(impl_->mu);
  while (!impl_->stopping) impl_->cv.wait(impl_->mu);
}

void StandInServer::stop() {
  Impl& s = *impl_;
  {
    MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopped = s.stopping = true;
  }
  s.cv.notify_all();
  // Shutting a listening socket down makes a blocked accept() return.
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  s.accepting.join();
  {
    // No connection is added from here on; cutting the open ones makes
    // their blocked reads and writes fail.
    MutexLock lock(s.mu);
    for (const auto& c : s.connections)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  // The accepting thread has ended: nothing else touches the list now.
  std::list<Impl::Connection> connections;
  {
    MutexLock lock(s.mu);
    connections.swap(s.connections);
  }
  for (auto& c : connections) c.thread.join();
  beast::error_code ec;
  s.acceptor.close(ec);
}

void StandInServer::Impl::accept_loop() {
  for (;;) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    MutexLock lock(mu);
    if (stopping) return;
    if (ec) {
      // Out of descriptors, say: try again shortly.
      cv.wait_for(mu, std::chrono::milliseconds(10));
      continue;
    }
    // Connections that have ended are joined here, so that a long-lived
    // server does not keep a thread for each one it ever served.
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();
      it = connections.erase(it);
    }
    ++accepted;
    Connection& c = connections.emplace_back();
    c.fd = socket.native_handle();
    c.thread = std::thread(
        [this, &c, socket = std::move(socket)]() mutable { serve(c, std::move(socket)); });
  }
}

void StandInServer::Impl::serve(Connection& c, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // each chunk goes out at once
  Sent end = Sent::failed;
  std::optional<ssl::stream<tcp::socket>> stream;
  if (tls) {
    stream.emplace(std::move(socket), *tls);
    stream->handshake(ssl::stream_base::server, ec);
    if (!ec) end = serve_requests(*stream);
    // A connection that ends in good order says so; one cut off mid-reply
    // just closes, as a server that died would.
    if (end == Sent::whole) stream->shutdown(ec);
  } else {
    end = serve_requests(socket);
    if (end == Sent::whole) {
      // Read what the client still sends until it closes, so that closing
      // with unread data does not reset the connection under its reply.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      char sink[4096];
      while (!ec) socket.read_some(asio::buffer(sink), ec);
    }
  }
  tcp::socket& lowest = stream ? stream->next_layer() : socket;
  MutexLock lock(mu);
  c.fd = -1;
  lowest.close(ec);
  c.finished = true;
}

// Serves requests until the client closes, asks to close or a reply cannot
// be written whole. Returns how the last reply went.
template <class Stream>
Sent StandInServer::Impl::serve_requests(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // (Not boost::none: this Beast compares a Content-Length against it as
    // if it were below every number.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec) return Sent::failed;  // the client went away, or sent no HTTP
    const bool keep_alive = parser.get().keep_alive();
    Request req = to_request(parser.release());
    Response res;
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      res = Response{};
      res.status = 500;
      res.set_content(e.what(), "text/plain");
    }
    const Sent sent = write_reply(stream, res, req.method == "HEAD", keep_alive);
    if (sent != Sent::whole || !keep_alive) return sent;
  }
}

template <class Stream>
Sent StandInServer::Impl::write_reply(Stream& stream, const Response& res, bool head_only,
                                      bool keep_alive) {
  bhttp::response<bhttp::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(res.status));
  for (const auto& [name, value] : res.headers) head.insert(name, value);
  if (res.chunked_provider) {
    head.chunked(true);
  } else if (res.provided_length) {
    head.content_length(*res.provided_length);
  } else if (!(bodiless(res.status) && res.body.empty())) {
    head.content_length(res.body.size());
  }
  head.keep_alive(keep_alive);
  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  bhttp::write_header(stream, serializer, ec);
  if (ec) return Sent::failed;
  if (head_only) return Sent::whole;

  if (!res.chunked_provider && !res.provided_length) {
    asio::write(stream, asio::buffer(res.body), ec);
    return ec ? Sent::failed : Sent::whole;
  }

  // A streamed body: each write goes out as it is made.
  std::size_t offset = 0;
  bool open = true;
  const bool chunked = static_cast<bool>(res.chunked_provider);
  DataSink sink([&](const char* data, std::size_t size) {
    if (!open) return false;
    if (size == 0) return true;
    if (chunked) {
      char size_line[24];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
      std::string framed = size_line;
      framed.append(data, size);
      framed += "\r\n";
      asio::write(stream, asio::buffer(framed), ec);
    } else {
      asio::write(stream, asio::buffer(data, size), ec);
    }
    open = !ec;
    if (open) offset += size;
    return open;
  });
  if (chunked) {
    while (!sink.is_done()) {
      if (is_stopping() || !res.chunked_provider(offset, sink) || !open) return Sent::cut;
    }
    asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
    return ec ? Sent::failed : Sent::whole;
  }
  while (offset < *res.provided_length) {
    if (is_stopping() || !res.sized_provider(offset, *res.provided_length - offset, sink) || !open)
      return Sent::cut;
  }
  return Sent::whole;
}

}  // namespace quillmer::testing
