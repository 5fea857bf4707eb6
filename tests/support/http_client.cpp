// Beast speaks std::string_view, as the rest of the code does.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include "tests/support/http_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

namespace quillmer::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Reply::get_header_value(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Every wait is an asynchronous operation on the client's own io_context,
// run to its end, so that the stream's timer bounds it.
struct HttpClient::State {
  std::string host;
  int port = 0;
  std::chrono::milliseconds timeout{5000};
  bool keep_alive = false;
  asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;  // open between requests when kept alive
  beast::flat_buffer buffer;

  void run() {
    ioc.restart();
    ioc.run();
  }

  void close() {
    if (stream) {
      beast::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
      stream.reset();
    }
    buffer.clear();
  }

  Result fail(const char* step, const beast::error_code& ec) {
    close();
    return Result::failure(std::string(step) + ": " + ec.message());
  }

  // One request and its reply. `stale` tells that a kept connection failed
  // before any of the reply came, as it does when the server closed it in
  // the meantime: the request may then be sent again on a new one.
  Result exchange(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& content_type, const Headers& headers, bool& stale) {
    stale = false;
    beast::error_code ec;
    const bool reused = stream.has_value();
    if (!stream) {
      tcp::resolver resolver(ioc);
      const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
      if (ec) return fail("resolve", ec);
      stream.emplace(ioc);
      stream->expires_after(timeout);
      stream->async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
      run();
      if (ec) return fail("connect", ec);
    }

    bhttp::request<bhttp::string_body> req;
    req.version(11);
    req.method_string(method);
    req.target(target);
    req.set(bhttp::field::host, host + ":" + std::to_string(port));
    for (const auto& [name, value] : headers) req.insert(name, value);
    if (!content_type.empty()) req.set(bhttp::field::content_type, content_type);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req.content_length(body.size());
    req.body() = body;
    req.keep_alive(keep_alive);
    stream->expires_after(timeout);
    bhttp::async_write(*stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
    run();
    if (ec) {
      stale = reused;
      return fail("write", ec);
    }

    bhttp::response_parser<bhttp::string_body> parser;
    // (Not boost::none: this Beast compares a Content-Length against it as
    // if it were below every number.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    if (method == "HEAD") parser.skip(true);  // a length, but no body
    // The time-out bounds each wait, not the whole reply.
    while (!parser.is_done()) {
      stream->expires_after(timeout);
      bhttp::async_read_some(*stream, buffer, parser,
                             [&](beast::error_code e, std::size_t) { ec = e; });
      run();
      if (ec) {
        stale = reused && !parser.got_some();
        return fail("read", ec);
      }
    }

    auto& message = parser.get();
    Reply reply;
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message)
      reply.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    reply.body = std::move(message.body());
    if (!keep_alive || !message.keep_alive()) close();
    return reply;
  }
};

HttpClient::HttpClient(std::string host, int port) : state_(std::make_unique<State>()) {
  state_->host = std::move(host);
  state_->port = port;
}

HttpClient::~HttpClient() {
  if (state_) state_->close();
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::set_read_timeout(std::chrono::milliseconds timeout) { state_->timeout = timeout; }

void HttpClient::set_keep_alive(bool keep) {
  state_->keep_alive = keep;
  if (!keep) state_->close();
}

Result HttpClient::send(const std::string& method, const std::string& target,
                        const std::string& body, const std::string& content_type,
                        const Headers& headers) {
  bool stale = false;
  Result result = state_->exchange(method, target, body, content_type, headers, stale);
  if (!result && stale)
    result = state_->exchange(method, target, body, content_type, headers, stale);
  return result;
}

}  // namespace quillmer::testing
