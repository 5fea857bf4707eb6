/*
 * Turns a parsed request head and the service's rules into one Admission value, keeping no state
 * between calls. The Host and Origin gates run first and share own_authority, which splits a name
 * from its port and tests both, so a caller they turn away gets the same answer whether or not its
 * path exists. One pass over the routes then picks the handler and gathers the methods for Allow.
 * Body handling is settled last, once the route is known.
 */
#include "platform/http_admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <set>

namespace quillmer::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal, ASCII letters compared without regard to case.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The value of the first header of that name; nullopt when there is none.
std::optional<std::string_view> first_header(const RequestHead& head, std::string_view name) {
  // The view returned points into the head's own strings, so it is valid only as long as they are.
  for (const auto& [field, value] : head.headers)
    if (same_text(field, name)) return std::string_view(value);
  return std::nullopt;
}

// An IPv4 address written out in full, as the system writes it back: no
// short forms ("1.2"), no leading zeros.
bool numeric_v4(std::string_view text) {
  const std::string s(text);
  in_addr address{};
  if (::inet_pton(AF_INET, s.c_str(), &address) != 1) return false;
  char back[INET_ADDRSTRLEN];
  // Comparing the whole view also rejects an embedded NUL, at which inet_pton would have stopped
  // reading the copy.
  return ::inet_ntop(AF_INET, &address, back, sizeof back) != nullptr && text == back;
}

// An IPv6 address, with anything after a "%" (a zone) let through. Read as
// a C string, up to its first NUL.
bool numeric_v6(std::string_view text) {
  // The explicit length 2 puts the NUL in the search set; built from the bare literal, the view
  // would end before it. "fe80::1%eth0" is checked as "fe80::1".
  const std::string s(text.substr(0, text.find_first_of(std::string_view("%\0", 2))));
  in6_addr address{};
  return ::inet_pton(AF_INET6, s.c_str(), &address) == 1;
}

// Whether a Host value (or an Origin's authority, which must then carry the
// port) names this service.
bool own_authority(std::string_view authority, bool port_required, const AdmissionRules& rules) {
  std::string_view name = authority, port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, so "[::1]:8080" gives "[::1]" and "8080", and an IPv6 entry
    // in allowed_hosts matches only if written with brackets.
    name = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    has_port = true;
    port_text = authority.substr(colon + 1);
  }
  // Ports are compared as text: for port 80, "080" is refused, and so is a bare trailing colon,
  // whose port text is empty.
  if (has_port && port_text != std::to_string(rules.port)) return false;
  if (!has_port && port_required) return false;
  if (name.empty()) return false;
  for (const auto& allowed : rules.allowed_hosts)
    if (same_text(name, allowed)) return true;
  if (!rules.any_numeric_host) return false;
  // A leading bracket here implies a closing one was found, so the name has at least two
  // characters and the subtraction cannot wrap.
  if (name.front() == '[') return numeric_v6(name.substr(1, name.size() - 2));
  return numeric_v4(name);
}

bool own_origin(std::string_view origin, const AdmissionRules& rules) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || !same_text(origin.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view authority = origin.substr(kScheme.size());
  // Even a single trailing slash is refused, as are user info, a query and a fragment.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return own_authority(authority, rules.port != 80, rules);
}

Admission answer(Admission::Kind kind, int status, bool close) {
  Admission out;
  out.kind = kind;
  out.status = status;
  out.close = close;
  return out;
}

Admission refusal(int status, bool close) { return answer(Admission::Kind::refuse, status, close); }

}  // namespace

Admission admit(const RequestHead& head, const AdmissionRules& rules) {
  // Who is asking, before anything else.
  std::size_t hosts = 0;
  // Holds the last Host seen, but is used only when there was exactly one.
  std::string_view host;
  for (const auto& [field, value] : head.headers) {
    if (same_text(field, "Host")) {
      ++hosts;
      host = value;
    }
  }
  if (hosts > 1 || (hosts == 0 && head.version >= 11)) return refusal(400, true);
  if (hosts == 0 || !own_authority(host, false, rules)) return refusal(403, true);
  if (head.method != "GET" && head.method != "HEAD" && head.method != "OPTIONS") {
    auto origin = first_header(head, "Origin");
    if (origin && !own_origin(*origin, rules)) return refusal(403, true);
  }

  Admission out;
  // Needed beside out.route, whose default 0 is also a valid index.
  bool taken = false;
  std::set<std::string> allowed;
  for (std::size_t i = 0; i < rules.routes.size(); ++i) {
    const RouteRule& route = rules.routes[i];
    // Fresh for each route, so one pattern's parameters cannot mix with another's.
    std::map<std::string, std::string> params;
    if (!route.pattern.match(head.path, params)) continue;
    allowed.insert("OPTIONS");
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    bool takes = head.method == route.method || (head.method == "HEAD" && route.method == "GET");
    if (takes && !taken) {
      taken = true;
      out.route = i;
      out.params = std::move(params);
    }
  }
  // Every matching route inserts at least OPTIONS, so an empty set means that no path matched.
  if (allowed.empty()) return refusal(404, head.body_follows);
  if (head.method == "OPTIONS" || !taken) {
    Admission reply = head.method == "OPTIONS"
                          ? answer(Admission::Kind::options, 200, head.body_follows)
                          : refusal(405, head.body_follows);
    for (const auto& m : allowed) reply.allow += (reply.allow.empty() ? "" : ", ") + m;
    return reply;
  }

  out.kind = Admission::Kind::admit;
  if (rules.routes[out.route].method != "POST") {
    out.close = head.body_follows;
    return out;
  }
  // A chunked body announces no length and passes here; the limit handed on in body_limit is what
  // bounds it. A length equal to the limit is admitted.
  if (head.content_length && *head.content_length > rules.body_limit) return refusal(413, true);
  out.body_limit = rules.body_limit;
  auto expect = first_header(head, "Expect");
  out.send_continue = expect && same_text(*expect, "100-continue") && head.body_follows;
  return out;
}

}  // namespace quillmer::http
