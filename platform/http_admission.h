// What the HTTP layer does with a request once its head is read, before any
// body: refuse it, answer OPTIONS, or hand it to a route, reading a body or
// not. A pure function of the head and the service's routes and names; the
// server applies its answer, and no I/O happens here.
//
// In order:
//   - Host: more than one, or none on HTTP/1.1, is 400; none on HTTP/1.0, or
//     one that does not name the service, is 403.
//   - Origin, on every method but GET, HEAD and OPTIONS: when present, one
//     that is not "http://" + a name the Host check takes + ":" + port (the
//     port may be left out when it is 80) is 403.
//   - A path that no route matches is 404.
//   - OPTIONS on a matched path is 200 with Allow; a method that no matching
//     route takes is 405 with Allow. Allow lists, sorted, the methods of the
//     matching routes, with HEAD beside GET and OPTIONS always.
//   - Otherwise the first route (in the order added) that takes the method
//     is admitted; GET routes take HEAD as well. Only POST routes read a
//     body: an announced Content-Length above the body limit is 413, and an
//     "Expect: 100-continue" with a body to come is answered before reading.
// A refusal of Host or Origin, and a 413, end the connection. Any other
// answer given while a body is left unread (refused, or sent to a route that
// reads none) ends it too, so that the body can never be read as the next
// request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_router.h"

namespace quillmer::http {

// A route as admission sees it.
struct RouteRule {
  std::string method;  // "GET", "POST" or "DELETE"
  RoutePattern pattern;
};

// The service, as far as admission is concerned.
struct AdmissionRules {
  std::vector<RouteRule> routes;  // in the order added
  // The names under which the service may be reached, compared without
  // regard to case, with or without the port.
  std::vector<std::string> allowed_hosts;
  int port = -1;                  // the port it listens on
  bool any_numeric_host = false;  // listening on a wildcard address: numeric Hosts pass too
  std::size_t body_limit = 0;     // bytes a POST body may hold
};

// A request head as the parser read it.
struct RequestHead {
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // as routed: the target without its query, percent-decoded
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::span<const std::pair<std::string, std::string>> headers;  // as received
  // What the parser made of Content-Length and Transfer-Encoding: whether a
  // body follows the head, and the announced length (none when chunked or
  // absent).
  bool body_follows = false;
  std::optional<std::uint64_t> content_length;
};

struct Admission {
  enum class Kind {
    refuse,   // answer `status` with its error page (and Allow: `allow` for 405)
    options,  // answer 200 with the page of the methods, and Allow: `allow`
    admit,    // run the handler of routes[route]
  };
  Kind kind = Kind::admit;
  int status = 0;     // refuse: 400, 403, 404, 405 or 413; options: 200
  std::string allow;  // 405 and options: e.g. "GET, HEAD, OPTIONS"; "" otherwise
  // The reply (the handler's, when admitted) ends the connection.
  bool close = false;
  std::size_t route = 0;                      // admit: the route's index in the rules
  std::map<std::string, std::string> params;  // admit: the path's parameters
  // admit: read the body, up to this many bytes, before the handler runs;
  // nullopt: the route reads none.
  std::optional<std::size_t> body_limit;
  bool send_continue = false;  // admit: answer "100 Continue" before reading the body
};

Admission admit(const RequestHead& head, const AdmissionRules& rules);

}  // namespace quillmer::http
