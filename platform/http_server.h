// The HTTP layer: a small router over cpp-httplib that gives every route the
// same answers for what no handler decides (404, 405 with Allow, HEAD,
// OPTIONS, 413, 415, 400, 500 as short HTML pages) and hands handlers a
// plain request with the whole body already read under the size limit.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmer::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as routed (after percent-decoding)
  std::map<std::string, std::string> params;                  // path parameters by name
  std::map<std::string, std::string> query;                   // query parameters, decoded; first of a repeated name
  std::vector<std::pair<std::string, std::string>> headers;   // as received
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
  explicit HttpError(int status, const std::string& what = "") : std::runtime_error(what), status_(status) {}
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
  std::size_t body_limit = 52428800;  // bytes
  // A connection silent this long is closed, and a request head (request
  // line and headers) must arrive whole within it.
  int read_timeout_seconds = 5;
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

  // Binds; false (with the reason on standard error) when the address
  // cannot be bound. Port 0 picks a free port, then see port().
  bool bind(const std::string& host, int port);
  int port() const;
  // Serves until stop(); one thread per connection while it is being
  // served, none while it is idle.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmer::http
