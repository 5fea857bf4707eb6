#include "platform/http_admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quillmer::http {
namespace {

enum class Listen { loopback, wildcard, port_80 };

AdmissionRules rules(Listen listen) {
  AdmissionRules r;
  for (auto [method, pattern] : {
           std::pair{"GET", "/"},           // 0
           {"GET", "/status/<sid>"},        // 1
           {"POST", "/scan"},               // 2
           {"GET", "/items"},               // 3
           {"POST", "/items"},              // 4
           {"DELETE", "/scans/<id>"},       // 5
           {"GET", "/static/<path:path>"},  // 6
           {"GET", "/static/<name>"},       // 7: every path it takes, 6 takes first
       })
    r.routes.push_back({method, RoutePattern(pattern)});
  r.allowed_hosts = {"127.0.0.1", "localhost", "[::1]"};
  r.port = listen == Listen::port_80 ? 80 : 5001;
  r.any_numeric_host = listen == Listen::wildcard;
  r.body_limit = 1000;
  return r;
}

// A head written as text ("METHOD /path HTTP/1.x", then "Name: value"
// lines), read into what the parser would report.
struct Head {
  std::string method, path;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> length;
  bool chunked = false;

  explicit Head(const std::string& text) {
    std::istringstream in(text);
    std::string line, protocol;
    std::getline(in, line);
    std::istringstream(line) >> method >> path >> protocol;
    version = protocol == "HTTP/1.0" ? 10 : 11;
    while (std::getline(in, line)) {
      const auto colon = line.find(": ");
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      if (headers.back().first == "Content-Length") length = std::stoull(headers.back().second);
      if (headers.back().first == "Transfer-Encoding") chunked = true;
    }
  }

  RequestHead facts() const {
    return {.method = method,
            .path = path,
            .version = version,
            .headers = headers,
            .body_follows = chunked || length.value_or(0) > 0,
            .content_length = chunked ? std::nullopt : length};
  }
};

// The decision in one line: "403 close", "405 allow OPTIONS, POST",
// "options allow ...", "route 1 sid=x body 1000 continue", ...
std::string describe(const Admission& a) {
  std::string out;
  switch (a.kind) {
    case Admission::Kind::refuse:
      out = std::to_string(a.status);
      break;
    case Admission::Kind::options:
      out = "options " + std::to_string(a.status);
      break;
    case Admission::Kind::admit:
      out = "route " + std::to_string(a.route);
      for (const auto& [name, value] : a.params) out += " " + name + "=" + value;
      break;
  }
  if (!a.allow.empty()) out += " allow " + a.allow;
  if (a.body_limit) out += " body " + std::to_string(*a.body_limit);
  if (a.send_continue) out += " continue";
  if (a.close) out += " close";
  return out;
}

TEST(HttpAdmission, DecidesFromTheHeadAlone) {
  struct Case {
    std::string head;
    std::string want;
    Listen listen = Listen::loopback;
  };
  const Case cases[] = {
      // Host names the service, with or without its port.
      {"GET / HTTP/1.1\nHost: 127.0.0.1", "route 0"},
      {"GET / HTTP/1.1\nHost: LocalHost:5001", "route 0"},
      {"GET / HTTP/1.1\nHost: [::1]:5001", "route 0"},
      {"GET / HTTP/1.1\nHost: 127.0.0.1:5002", "403 close"},
      {"GET / HTTP/1.1\nHost: 127.0.0.1:", "403 close"},
      {"GET / HTTP/1.1\nHost: localhost.attacker.example", "403 close"},
      {"GET / HTTP/1.1\nHost: [::1", "403 close"},
      {"GET / HTTP/1.1\nHost: ", "403 close"},
      {"GET / HTTP/1.1\nHost: 10.0.0.5", "403 close"},
      {"GET / HTTP/1.1", "400 close"},
      {"GET / HTTP/1.0", "403 close"},
      {"GET / HTTP/1.1\nHost: 127.0.0.1\nhost: 127.0.0.1", "400 close"},
      // Checked before routing: a foreign Host learns nothing of the routes.
      {"OPTIONS /scan HTTP/1.1\nHost: attacker.example", "403 close"},
      // Listening on a wildcard address lets numeric Hosts in, written out
      // in full, and no other name.
      {"GET / HTTP/1.1\nHost: 10.0.0.5:5001", "route 0", Listen::wildcard},
      {"GET / HTTP/1.1\nHost: [2001:db8::1]", "route 0", Listen::wildcard},
      {"GET / HTTP/1.1\nHost: [fe80::1%eth0]", "route 0", Listen::wildcard},
      {"GET / HTTP/1.1\nHost: 10.0.0.5:5002", "403 close", Listen::wildcard},
      {"GET / HTTP/1.1\nHost: 10.1", "403 close", Listen::wildcard},
      {"GET / HTTP/1.1\nHost: 010.0.0.5", "403 close", Listen::wildcard},
      {"GET / HTTP/1.1\nHost: [10.0.0.5]", "403 close", Listen::wildcard},
      {"GET / HTTP/1.1\nHost: attacker.example", "403 close", Listen::wildcard},

      // Origin, when present on a method that changes things, is the
      // service's own page, port included (unless it is 80).
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1", "route 2 body 1000"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://LOCALHOST:5001", "route 2 body 1000"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://127.0.0.1", "403 close"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nOrigin: https://127.0.0.1:5001", "403 close"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://127.0.0.1:5001/", "403 close"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://127.0.0.1:5001@evil.example",
       "403 close"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nOrigin: null", "403 close"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://127.0.0.1", "route 2 body 1000",
       Listen::port_80},
      {"DELETE /scans/7 HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://evil.example", "403 close"},
      // Reading is left to the browser's same-origin rule.
      {"GET / HTTP/1.1\nHost: 127.0.0.1\nOrigin: http://evil.example", "route 0"},

      // Routing: 404, 405 with Allow, HEAD with GET, OPTIONS, first route wins.
      {"GET /nowhere HTTP/1.1\nHost: 127.0.0.1", "404"},
      {"OPTIONS /nowhere HTTP/1.1\nHost: 127.0.0.1", "404"},
      {"GET /scan HTTP/1.1\nHost: 127.0.0.1", "405 allow OPTIONS, POST"},
      {"HEAD /scan HTTP/1.1\nHost: 127.0.0.1", "405 allow OPTIONS, POST"},
      {"PUT /status/x HTTP/1.1\nHost: 127.0.0.1", "405 allow GET, HEAD, OPTIONS"},
      {"DELETE /items HTTP/1.1\nHost: 127.0.0.1", "405 allow GET, HEAD, OPTIONS, POST"},
      {"HEAD /status/ab12 HTTP/1.1\nHost: 127.0.0.1", "route 1 sid=ab12"},
      {"OPTIONS /items HTTP/1.1\nHost: 127.0.0.1", "options 200 allow GET, HEAD, OPTIONS, POST"},
      {"POST /items HTTP/1.1\nHost: 127.0.0.1", "route 4 body 1000"},
      {"GET /static/a HTTP/1.1\nHost: 127.0.0.1", "route 6 path=a"},

      // Bodies: only POST routes read one, under the limit; any other answer
      // given with a body to come ends the connection.
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 1000", "route 2 body 1000"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 1001", "413 close"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nTransfer-Encoding: chunked", "route 2 body 1000"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 5\nExpect: 100-Continue",
       "route 2 body 1000 continue"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 0\nExpect: 100-continue",
       "route 2 body 1000"},
      {"POST /scan HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 5000\nExpect: 100-continue",
       "413 close"},
      {"GET /status/x HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 5", "route 1 sid=x close"},
      {"DELETE /scans/7 HTTP/1.1\nHost: 127.0.0.1\nTransfer-Encoding: chunked",
       "route 5 id=7 close"},
      {"POST /nowhere HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 5000", "404 close"},
      {"POST / HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 5", "405 allow GET, HEAD, OPTIONS close"},
      {"OPTIONS /scan HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 5",
       "options 200 allow OPTIONS, POST close"},
  };
  for (const Case& c : cases) {
    const Head head(c.head);
    EXPECT_EQ(describe(admit(head.facts(), rules(c.listen))), c.want) << c.head;
  }
}

}  // namespace
}  // namespace quillmer::http
