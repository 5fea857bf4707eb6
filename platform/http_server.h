// The HTTP layer: a small router over Boost.Beast that gives every route the
// same answers for what no handler decides (403, 404, 405 with Allow, HEAD,
// OPTIONS, 413, 414, 431, 415, 400, 500 as short HTML pages) and hands
// handlers a plain request with the whole body already read under the size
// limit. Connections are served asynchronously on one I/O thread; handlers
// run on a small pool of worker threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmer::http {

struct Request {
  std::string method;                         // "GET", "POST", ...
  std::string path;                           // as routed (after percent-decoding)
  std::map<std::string, std::string> params;  // path parameters by name
  std::map<std::string, std::string> query;   // query parameters, decoded; the first of a name
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;  // the whole body, never longer than the limit

  // First header of that name, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;  // e.g. "application/json"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

// Thrown by a handler (or the helpers below) to have the HTTP layer answer
// its own HTML error page with this status.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, const std::string& what = "")
      : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

using Handler = std::function<void(const Request&, Response&)>;

// The body as JSON. Throws HttpError(415) when the content type is not JSON
// (application/json or application/<x>+json) and HttpError(400) when the body
// does not parse.
nlohmann::json parse_json_body(const Request& req);

// A JSON reply in the service's convention (json_text plus a final line feed).
void reply_json(Response& res, const nlohmann::json& value, int status = 200);
// {"error": message} with the given status.
void reply_error(Response& res, int status, const std::string& message);

struct AppOptions {
  std::size_t body_limit = 52428800;  // bytes, chunked bodies included
  std::size_t header_limit = 32768;   // bytes of request line and header fields
  // A connection silent this long is closed (between requests and within a
  // body), and a request head (request line and headers) must arrive whole
  // within it.
  int read_timeout_seconds = 5;
  // A request body must arrive whole within this, and a reply must be taken
  // by the client within it.
  int body_timeout_seconds = 60;
  // Connections open at once; one beyond them is answered 503 and closed.
  // Lowered at run() when the process may not open that many files.
  std::size_t max_connections = 2000;
  // Threads that run handlers.
  int worker_threads = 8;
  // The names under which the service may be reached (bind() adds the
  // address it listens on). A request's Host must be one of them, with or
  // without the service's port, or it is answered 403 before routing; a
  // POST whose Origin is present must be "http://" + one of them + ":" +
  // port, or it is answered 403 and reaches no handler. Listening on a
  // wildcard address (0.0.0.0, ::) lets any numeric address through as well:
  // a numeric Host cannot come from a host name that a foreign web page
  // points at this machine.
  std::vector<std::string> allowed_hosts = {"127.0.0.1", "localhost", "[::1]"};
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Patterns are literal paths whose segments may be "<name>" (one segment
  // of one or more characters other than "/") or, last, "<path:name>" (the
  // rest of the path, slashes included). GET routes also answer HEAD; every
  // route answers OPTIONS.
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // DELETE routes read no body: one that is sent anyway closes the connection.
  void del(const std::string& pattern, Handler handler);

  // Binds to a numeric IPv4 or IPv6 address; false (with the reason on
  // standard error) when the address cannot be bound. Port 0 picks a free
  // port, then see port().
  bool bind(const std::string& host, int port);
  int port() const;
  // Serves on the calling thread until stop(). The start-up notice warns
  // when the address is not a loopback one.
  void run();
  // Ends run() (or makes it return at once); safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmer::http
